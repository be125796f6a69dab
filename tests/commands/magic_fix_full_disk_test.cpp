// `vandu magic-fix` run as the real executable on a home whose disk is full (a small tmpfs inside a
// sandbox, with /tmp on another file system and on the same one): the standard Caddyfile that lost
// its /gateway route stays byte for byte, the caddyfile step is an error in both output forms
// (never a "✓"), sudo is never tried and Caddy is not restarted. With space again, the same run
// repairs the file and restarts Caddy.
#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/fake_systemd.hpp"

namespace vandu {
namespace {

using namespace vandu::bench;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A standard Caddyfile without its /gateway route, long enough that a cut copy would show.
std::string fullHomeCaddyfile() {
  std::string text = "{\n    admin off\n}\n:3080 {\n";
  for (int i = 0; i < 120; ++i) text += fmt::format("    respond /owner-{} \"owner page {}\" 200\n", i, i);
  text += "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n"
          "        }\n    }\n}\n";
  return text;
}

// The systemctl calls that restart or reload Caddy, whichever scope.
int fullHomeCaddyRestarts(const FakeSystemd& sd) {
  int n = 0;
  for (const auto& call : sd.calls()) {
    bool restart = false, caddy = false;
    for (const std::string& word : call) {
      restart |= word == "restart" || word == "reload" || word == "reload-or-restart";
      caddy |= word == "caddy" || word == "caddy.service";
    }
    n += restart && caddy;
  }
  return n;
}

// The JSON reports of one step, as (status, message).
std::vector<std::pair<std::string, std::string>> fullHomeReports(const std::string& out, const std::string& step) {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = base::parseJSON(line);
    if (j.is_object() && j.value("step", "") == step) found.emplace_back(j.value("status", ""), j.value("message", ""));
  }
  return found;
}

TEST(MagicFixFullHome, TheCaddyfileStaysWholeTheStepIsAnErrorAndCaddyIsNotRestarted) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box({.cover = {"/usr/lib/node_modules/openclaw"}});
  for (bool tmpOnSameDisk : {false, true}) {
    SCOPED_TRACE(tmpOnSameDisk ? "/tmp on the same disk" : "/tmp elsewhere");
    const std::string inside = tmpOnSameDisk ? "/tmp/mf-full-home-same" : "/tmp/mf-full-home";
    mountSmallTmpfs(box, inside, 256 * 1024);
    const std::string home = box.path(inside);

    CliRunner cli;
    cli.options().inSandbox = &box;
    cli.options().home = inside;
    cli.options().timeout = std::chrono::seconds(120);
    cli.options().unset.push_back("VANDU_API_KEY");
    if (tmpOnSameDisk) {
      std::filesystem::create_directories(home + "/tmp");
      cli.options().env["TMPDIR"] = inside + "/tmp";
    }
    FakeSystemd sd(cli.bin());
    cli.bin().add("sudo");
    // A gateway that is up and answers: the steps after the Caddyfile's pass without waiting.
    sd.setActive("openclaw-gateway.service", {"active"});
    cli.bin().add("curl", {.out = "101"});
    cli.bin().add("journalctl");
    cli.bin().add("openclaw", {.out = "OpenClaw 1999.1.1\n"});
    cli.bin().add("npm", {.err = "npm unavailable\n", .exitCode = 1});

    const std::string caddyfile = home + "/Caddyfile";
    const std::string before = fullHomeCaddyfile();
    writeFile(caddyfile, before);
    const std::string filler = fillDisk(home);

    RunResult json = cli.run({"magic-fix", "--json"});
    ASSERT_FALSE(json.timedOut) << json;
    // magic-fix reports each step and always ends with exit 0; the failed write is the step's error.
    EXPECT_EQ(json.exitCode, 0) << json;
    const auto steps = fullHomeReports(json.out, "caddyfile_fix");
    ASSERT_EQ(steps.size(), 1u) << json;
    EXPECT_EQ(steps[0].first, "error") << steps[0].second;
    EXPECT_THAT(steps[0].second,
                AllOf(StartsWith("Failed to write Caddyfile: write Caddyfile: "), HasSubstr("no space left on device")));
    EXPECT_TRUE(fullHomeReports(json.out, "caddy_restart").empty()) << json;
    EXPECT_EQ(readFile(caddyfile), before) << "the live file stays whole";

    if (!tmpOnSameDisk) {
      // The human form once: the failed write has its cross, no line about the Caddyfile a tick.
      RunResult text = cli.run({"magic-fix"});
      EXPECT_EQ(text.exitCode, 0) << text;
      EXPECT_THAT(text.out, HasSubstr("\n  ✗ Failed to write Caddyfile: write Caddyfile: "));
      for (const std::string& line : base::splitLines(text.out)) {
        if (line.find("Caddyfile") != std::string::npos) {
          EXPECT_THAT(line, Not(HasSubstr("✓"))) << line;
        }
      }
      // A step left unfixed: the summary is a warning, not a success.
      EXPECT_THAT(text.out, HasSubstr("\n! Repair complete — "));
      EXPECT_EQ(readFile(caddyfile), before) << "the live file stays whole";
    }

    EXPECT_TRUE(cli.bin().calls("sudo").empty()) << "a full disk is no reason for sudo";
    EXPECT_EQ(fullHomeCaddyRestarts(sd), 0);
    for (const auto& e : std::filesystem::directory_iterator(home)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }

    if (!tmpOnSameDisk) continue;
    // With space again the same run repairs the file and restarts Caddy onto it.
    std::filesystem::remove(filler);
    RunResult again = cli.run({"magic-fix", "--json"});
    EXPECT_EQ(again.exitCode, 0) << again;
    const auto fixed = fullHomeReports(again.out, "caddyfile_fix");
    ASSERT_EQ(fixed.size(), 1u) << again;
    EXPECT_EQ(fixed[0].first, "fixed") << fixed[0].second;
    EXPECT_THAT(readFile(caddyfile), HasSubstr("    handle_path /gateway {\n"));
    EXPECT_EQ(fullHomeCaddyRestarts(sd), 1);
  }
}

}  // namespace
}  // namespace vandu
