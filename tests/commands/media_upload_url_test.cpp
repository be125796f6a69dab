// An upload answer without an address is a failed delivery: `send-file`, `send-voice`,
// `send-image` and `pdf --send` post no chat message with an empty link and report no success.
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Runs upload commands against a fake API that answers the upload with status 200 but no usable
// url, then checks exit code, output and the requests counted. NoURLBench registers the chat
// webhook as a working route, so a message posted by mistake would succeed and be counted. That is
// why a webhook count of 0, and not just the error text, shows that no message went out.
const char* kNoURLWebhook = "/api/v1/my/chat_webhook";

// Members are built in declaration order: api takes the address of box and cli takes api, so
// reordering them would use objects not yet constructed.
struct NoURLBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  TempDir files{"nourl"};
  NoURLBench() {
    cli.options().inSandbox = &box;
    cli.options().env["NO_COLOR"] = "1";
    cli.options().env["VANDU_TELEGRAM_CHAT_ID"] = "";
    cli.options().env["VANDU_SESSION_KEY"] = "";
    cli.home().write(".vandu/domain", "box.example.test\n");
    api.on("POST", kNoURLWebhook, 200, json{{"status", "queued"}});
  }
};

TEST(UploadWithoutURL, IsAFailureNotAnEmptyLink) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    std::string command, upload, file, error;
  };
  const std::vector<Case> cases = {
      {"send-file", "/api/v1/my/file_upload", "report.pdf", "vanduchat: file upload: the service's answer has no url"},
      {"send-voice", "/api/v1/my/voice_upload", "note.ogg", "vanduchat: voice upload: the service's answer has no url"},
      {"send-image", "/api/v1/my/image_upload", "chart.png", "upload failed: the service's answer has no url"},
  };
  // A url of two spaces must fail exactly like a missing one, which makes six runs: two answers
  // times three commands.
  for (const json& answer : {json{{"signed_id", "s"}}, json{{"url", "  "}, {"signed_id", "s"}}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + answer.dump());
      // A fresh bench per case starts the request counts at 0, so the exact count of one upload
      // below holds.
      NoURLBench b;
      b.api.on("POST", c.upload, 200, answer);
      writeFile(b.files.path(c.file), "bytes");
      RunResult r = b.cli.run({c.command, b.files.path(c.file)});
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(c.error + "\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("sent")));
      EXPECT_EQ(b.api.count("POST", c.upload), 1u);
      EXPECT_EQ(b.api.count("POST", kNoURLWebhook), 0u);
      // Fire-and-forget still posts nothing and says why.
      r = b.cli.run({c.command, b.files.path(c.file), "--silent"});
      // With --silent the same failed upload exits 0, and only stderr tells of it.
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_THAT(r.err, HasSubstr(c.command + ": "));
      EXPECT_THAT(r.err, HasSubstr("the service's answer has no url\n"));
      EXPECT_EQ(b.api.count("POST", kNoURLWebhook), 0u);
    }
  }
}

TEST(UploadWithoutURL, PdfSendFailsAndKeepsThePdf) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  NoURLBench b;
  b.cli.options().timeout = std::chrono::seconds(120);
  b.api.on("POST", "/api/v1/my/file_upload", 200, json{{"signed_id", "s"}});
  const std::string page = b.files.path("report.html");
  writeFile(page, "<!DOCTYPE html><html><body><h1>Report</h1></body></html>");
  RunResult r = b.cli.run({"pdf", "--in", page, "--send"});
  EXPECT_EQ(r.exitCode, 1) << r;
  // Comparing the whole of stdout rules out any extra success line about sending. The PDF lands
  // beside its input, report.html giving report.pdf, and must outlive the failed upload.
  EXPECT_EQ(r.out, "✓ Wrote " + b.files.path("report.pdf") + "\n");
  EXPECT_THAT(r.err, HasSubstr("the service's answer has no url"));
  EXPECT_TRUE(fileExists(b.files.path("report.pdf")));
  EXPECT_EQ(b.api.count("POST", kNoURLWebhook), 0u);
}

}  // namespace
}  // namespace vandu::commands
