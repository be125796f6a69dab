// `vandu ai image` and `vandu ai assess-image` against the fake API: the model and reference sent,
// the JPEG written (its size checked with PIL), the output type refused before any request, the
// endpoint taken from OpenClaw's models.json, and the assessment array.
#include <stb_image_write.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// The tests use these both to register replies and to look up what was sent; the OpenClaw test
// registers the first on a second server as well.
const char* kGenPath = "/api/v1/ai/images/generations";
const char* kVisionPath = "/api/v1/ai/chat/completions";

// A 120x80 PNG with some structure, as the model would return it.
std::string modelPNG() {
  // Three bytes per pixel with no padding between rows, 120 * 80 * 3 = 28800 bytes in all. The
  // same layout gives the row stride of 120 * 3 passed to the writer.
  std::vector<unsigned char> px(120 * 80 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7) % 251);
  std::string out;
  // The library takes a plain C function pointer, so the lambda cannot capture anything and gets
  // the output string through the context pointer.
  stbi_write_png_to_func([](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
                         &out, 120, 80, 3, px.data(), 120 * 3);
  return out;
}

// The fake API is reached over plain HTTP, so runs can print this notice. Removing it lets the
// tests compare the rest of the error text exactly; if it is absent the text comes back unchanged.
std::string errWithoutNotice(const RunResult& r) {
  const std::string notice = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string err = r.err;
  if (auto at = err.find(notice); at != std::string::npos) err.erase(at, notice.size());
  return err;
}

// The order of the members matters: the runner is built from a reference to the API, so the API
// has to be declared first and is destroyed after it. The PNG is ready before the constructor body
// encodes it into the default reply.
struct AiBench {
  FakeAPI api;
  CliRunner cli{api};
  TempDir work{"aiwork"};
  std::string png = modelPNG();
  AiBench() {
    cli.options().env["NO_COLOR"] = "1";
    api.on("POST", kGenPath, 200, json{{"data", json::array({{{"b64_json", base::base64StdEncode(png)}}})}});
  }
  // Runs in the bench's own directory, so relative paths given to --out and --ref resolve there
  // and not in the directory of the test process.
  RunResult run(std::vector<std::string> args) {
    return cli.run(args, [&](RunOptions& o) { o.cwd = work.path(); });
  }
};

TEST(AiImage, ModelsReferencesAndOutputs) {
  AiBench b;
  // The model sent for each flag combination.
  struct Case {
    // An explicit --model wins over --premium, and without either flag the plain model is sent.
    std::vector<std::string> flags;
    std::string model;
  } cases[] = {
      {{"--model", "acme/pixel-9", "--premium"}, "acme/pixel-9"},
      {{"--premium"}, "vandu-ai-image-premium"},
      {{}, "vandu-ai-image"},
  };
  for (const auto& c : cases) {
    // The prompt is given as two words and must reach the API joined by a space. The upper-case
    // extension must be accepted as JPEG.
    std::vector<std::string> args = {"ai", "image", "sunny", "bakery", "--out", "hero.JPG"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = b.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    json sent = b.api.last("POST", kGenPath).json();
    EXPECT_EQ(sent["model"], c.model);
    EXPECT_EQ(sent["prompt"], "sunny bakery");
    EXPECT_EQ(sent["size"], "1536x1024");
    // Without --ref the field is left out of the request entirely, not sent empty.
    EXPECT_FALSE(sent.contains("image"));
  }
  // Read before the next run overwrites the file. The expected message uses this size, which holds
  // because the same PNG is encoded to the same JPEG again. Sizes are whole kilobytes rounded
  // down, so 2047 bytes would print as 1KB.
  const std::string jpeg = readFile(b.work.path("hero.JPG"));
  auto r = b.run({"ai", "image", "x", "--out", "hero.JPG"});
  EXPECT_EQ(r.out, "✓ Wrote hero.JPG (" + std::to_string(jpeg.size() / 1024) + "KB JPEG, from " +
                       std::to_string(b.png.size() / 1024) + "KB PNG)\n");
  // PIL reads a JPEG of the PNG's size.
  auto pil = runProgram("python3", {"-c", "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                          "print(im.format, im.size[0], im.size[1])",
                                    b.work.path("hero.JPG")});
  // The size is that of the PNG in the reply, not the 1536x1024 asked for, so the picture is
  // converted without scaling.
  EXPECT_EQ(pil.out, "JPEG 120 80\n") << pil;

  // .png keeps the model's bytes.
  r = b.run({"ai", "image", "x", "--out", "raw.png", "--size", "1024x1024"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(readFile(b.work.path("raw.png")), b.png);
  EXPECT_EQ(b.api.last("POST", kGenPath).json()["size"], "1024x1024");

  // --ref: addresses pass unchanged, local files become data URLs typed by extension.
  writeFile(b.work.path("ref.PNG"), "pngbytes");
  writeFile(b.work.path("ref.bmp"), "bmpbytes");
  struct Ref {
    std::string ref, image;
  } refs[] = {
      {"https://cdn.example/a.webp", "https://cdn.example/a.webp"},
      {"data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
      {"ref.PNG", "data:image/png;base64," + base::base64StdEncode("pngbytes")},
      {"ref.bmp", "data:image/jpeg;base64," + base::base64StdEncode("bmpbytes")},
  };
  for (const auto& c : refs) {
    r = b.run({"ai", "image", "edit", "--ref", c.ref, "--out", "e.jpg"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(b.api.last("POST", kGenPath).json()["image"], c.image) << c.ref;
  }
}

// The bench has a valid reply ready, so a request sent too early would succeed and show up in the
// count below instead of failing for another reason.
TEST(AiImage, RefusalsSendNothing) {
  AiBench b;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ai", "image", "x"}, "output path required (--out hero.jpg)\n"},
      {{"ai", "image", "x", "--out", "hero.webp"}, "unsupported output extension \".webp\" — use .jpg (recommended) or .png\n"},
      {{"ai", "image", "x", "--out", "hero"}, "unsupported output extension \"\" — use .jpg (recommended) or .png\n"},
      {{"ai", "image", "x", "--out", "h.jpg", "--ref", "nope.png"},
       "read --ref \"nope.png\": open nope.png: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = b.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(errWithoutNotice(r), c.err);
  }
  EXPECT_EQ(b.api.count("POST", kGenPath), 0u);

  // A reply that is no image writes nothing.
  b.api.on("POST", kGenPath, 200, json{{"data", json::array({{{"b64_json", base::base64StdEncode("junk")}}})}});
  auto r = b.run({"ai", "image", "x", "--out", "bad.jpg"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(errWithoutNotice(r), ::testing::StartsWith("decode image: "));
  EXPECT_FALSE(fileExists(b.work.path("bad.jpg")));
}

TEST(AiImage, OpenClawEndpointIsPreferred) {
  AiBench b;
  // A separate server, so that the request counts tell which of the two endpoints the command
  // chose.
  FakeAPI openclawAI;
  openclawAI.on("POST", kGenPath, 200, json{{"data", json::array({{{"b64_json", base::base64StdEncode(b.png)}}})}});
  // A provider without the AI path is skipped; the one with it is used, its origin taken.
  b.cli.home().write(".openclaw/agents/main/agent/models.json",
                     json{{"providers",
                           {{"other", {{"baseUrl", "https://llm.example/v1"}, {"apiKey", "vdk_no"}}},
                            {"vandu", {{"baseUrl", openclawAI.url() + "/api/v1/ai/"}, {"apiKey", "vdk_agent"}}}}}}
                         .dump());
  auto r = b.run({"ai", "image", "x", "--out", "o.png"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.count("POST", kGenPath), 0u);
  // The key has to come from the same provider entry as the address; the bench's own key must not
  // go to this server.
  EXPECT_EQ(openclawAI.last("POST", kGenPath).header("authorization"), "Bearer vdk_agent");

  // Without a usable candidate the tool's own client is used.
  b.cli.home().write(".openclaw/agents/main/agent/models.json", R"({"p":{"baseUrl":"https://x/api/v1/ai","apiKey":""}})");
  r = b.run({"ai", "image", "x", "--out", "o.png"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // This is the key of the runner's own client, so address and key switch back together.
  EXPECT_EQ(b.api.last("POST", kGenPath).header("authorization"), "Bearer test-key");
}

// The directory is read in name order and not entered recursively: notes.txt is skipped for its
// extension, and more.jpg is skipped because it is a directory, whatever its name. That leaves
// three images, and the missing file named on the command line makes the fourth entry.
TEST(AiAssessImage, OneEntryPerImage) {
  AiBench b;
  writeFile(b.work.path("shots/b.PNG"), "image-b");
  writeFile(b.work.path("shots/a.jpg"), "image-a");
  writeFile(b.work.path("shots/c.webp"), "image-c");
  writeFile(b.work.path("shots/notes.txt"), "not an image");
  writeFile(b.work.path("shots/more.jpg/inner.png"), "in a sub-directory");
  auto choice = [](const std::string& content) {
    return Reply::json(200, json{{"choices", json::array({{{"message", {{"content", content}}}}})}});
  };
  // 44 characters of text plus 150 make 194, longer than the 120 kept in parse_error, so the cut
  // is exercised.
  const std::string prose = "This photo shows a lovely storefront with a " + std::string(150, 'z');
  // The replies are handed out in order of arrival, so they match the images only because these
  // are sent in the order listed: fenced JSON for a.jpg, prose for b.PNG, a server error for
  // c.webp.
  b.api.onSequence("POST", kVisionPath,
                   {choice("```json\n{\"type\":\"team\",\"reuse\":\"reuse\",\"file\":\"x.png\"}\n```"), choice(prose),
                    Reply::json(500, json{{"error", "vision down"}})});
  auto r = b.run({"ai", "assess-image", "shots", "missing.png", "--business", "a bakery"});
  // Failures of single images are recorded in their entries and do not change the exit code.
  ASSERT_EQ(r.exitCode, 0) << r;
  json out = r.json();
  ASSERT_EQ(out.size(), 4u) << r.out;
  // The code fence is stripped, and the file name in the model's answer, x.png, is replaced by the
  // real one.
  EXPECT_EQ(out[0], (json{{"file", "a.jpg"}, {"reuse", "reuse"}, {"type", "team"}}));
  EXPECT_EQ(out[1], (json{{"file", "b.PNG"}, {"parse_error", prose.substr(0, 120)}}));
  EXPECT_EQ(out[2]["file"], "c.webp");
  EXPECT_TRUE(out[2].contains("error"));
  EXPECT_EQ(out[3], (json{{"file", "missing.png"}, {"error", "open missing.png: no such file or directory"}}));
  // Keys sorted, two-space indentation.
  EXPECT_THAT(r.out, HasSubstr("[\n  {\n    \"file\": \"a.jpg\",\n    \"reuse\": \"reuse\",\n    \"type\": \"team\"\n  },"));

  auto sent = b.api.find("POST", kVisionPath);
  // Three requests for four entries: the missing file is reported without asking the model.
  ASSERT_EQ(sent.size(), 3u);
  json body = sent[1].json();
  EXPECT_EQ(body["model"], "vandu-ai-image");
  EXPECT_EQ(body["max_tokens"], 220);
  EXPECT_THAT(body["messages"][0]["content"][0]["text"].get<std::string>(),
              ::testing::StartsWith("Assess this image scraped from the website of a bakery, for a website redesign. "));
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"],
            "data:image/png;base64," + base::base64StdEncode("image-b"));

  // An empty directory gives an empty array.
  ::mkdir(b.work.path("empty").c_str(), 0755);
  r = b.run({"ai", "assess-image", "empty"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace vandu::commands
