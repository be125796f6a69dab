// `vandu screenshot` with the real Debian Chromium against pages of the fake API: the PNG's size
// read back from its header (viewport only, or the whole tall page), the saved line, the errors
// that come before any browser starts, a page that never loads, and nothing left behind.
#include <stb_image.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// Width and height from the IHDR chunk of a PNG file.
PngSize readPngSize(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  if (bytes.size() < 24) return {};
  auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

bool anyProcessUses(const std::string& dir) { return runProgram("pgrep", {"-f", "--", dir}).exitCode == 0; }

struct ShotBench {
  FakeAPI api;
  CliRunner cli{api};
  TempDir tmp{"shottmp"};
  TempDir work{"shotwork"};
  ShotBench() {
    cli.options().env["TMPDIR"] = tmp.path();
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(120);
    api.on("GET", "/tall", Reply::text(200,
                                       "<!doctype html><html><head><style>body{margin:0}</style></head>"
                                       "<body><div style=\"height:2600px;background:#c33\">tall</div></body></html>",
                                       "text/html; charset=utf-8"));
    api.on("GET", "/never", Reply{.status = 200, .body = "<p>late</p>", .contentType = "text/html",
                                  .delay = std::chrono::seconds(30)});
  }
  // No browser and no profile folder outlives a run.
  void expectNothingLeft() {
    bench::pollUntil([&] { return !anyProcessUses(tmp.path()); }, std::chrono::seconds(3), std::chrono::milliseconds(100));
    EXPECT_FALSE(anyProcessUses(tmp.path()));
    EXPECT_EQ(runProgram("ls", {"-A", tmp.path()}).out, "");
  }
};

bool haveSystemChromium() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// The --timeout of a shot that must be taken: the command's own default (45 s), scaled as the
// bench's limits are.
std::string shotLimit() { return scaledTimeoutArg(std::chrono::seconds(45), ""); }

TEST(ScreenshotCommand, RefusesBadInputBeforeAnyBrowserStarts) {
  ShotBench b;
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--out", "   "}, "--out is required"},
      {{"--out", b.work.path("a.png"), "--viewport", "390"}, "invalid --viewport \"390\" (want WxH, e.g. 1440x900)"},
      {{"--out", b.work.path("a.png"), "--viewport", "0x844"}, "invalid --viewport \"0x844\" (want WxH, e.g. 1440x900)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"screenshot", b.api.url() + "/tall"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = b.cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << r;
    EXPECT_EQ(r.out, "");
  }
  // Without --out at all, the parser refuses to run the command.
  auto r = b.cli.run({"screenshot", b.api.url() + "/tall"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("\"out\""));
  EXPECT_EQ(b.api.count("GET", "/tall"), 0u);
  EXPECT_FALSE(fileExists(b.work.path("a.png")));
  b.expectNothingLeft();
}

TEST(ScreenshotCommand, ViewportOnlyAndFullPageSizes) {
  if (!haveSystemChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ShotBench b;
  const std::string viewOnly = b.work.path("view.png");
  auto r = b.cli.run({"screenshot", b.api.url() + "/tall", "--out", viewOnly, "--viewport", " 400 X 300 ", "--wait", "-5",
                      "--full-page=false", "--timeout", shotLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string png = readFile(viewOnly);
  EXPECT_EQ(r.out, "✓ Screenshot saved: " + viewOnly + " (400x300, " + std::to_string(png.size()) + " bytes)\n");
  PngSize s = readPngSize(png);
  EXPECT_EQ(s.width, 400u);
  EXPECT_EQ(s.height, 300u);
  EXPECT_EQ(fileMode(viewOnly), 0644u);
  b.expectNothingLeft();

  const std::string full = b.work.path("full.png");
  r = b.cli.run({"screenshot", b.api.url() + "/tall", "--out", full, "--viewport", "400x300", "--wait", "0", "--timeout",
                 shotLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  s = readPngSize(readFile(full));
  EXPECT_EQ(s.width, 400u);
  EXPECT_GE(s.height, 2600u);
  b.expectNothingLeft();
}

// The scroll that reveals lazy content ends back at the top: a viewport shot of a page red at
// the top and blue below shows red.
TEST(ScreenshotCommand, AViewportShotShowsTheTopOfThePage) {
  if (!haveSystemChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ShotBench b;
  b.api.on("GET", "/two-tone", Reply::text(200,
                                           "<!doctype html><html><head><style>body{margin:0}</style></head><body>"
                                           "<div style=\"height:1500px;background:#f00\"></div>"
                                           "<div style=\"height:1500px;background:#00f\"></div></body></html>",
                                           "text/html; charset=utf-8"));
  const std::string out = b.work.path("top.png");
  auto r = b.cli.run({"screenshot", b.api.url() + "/two-tone", "--out", out, "--viewport", "400x300", "--wait", "0",
                      "--full-page=false", "--timeout", shotLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string png = readFile(out);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()),
                                            &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  std::vector<int> top = {px[0], px[1], px[2]};
  std::vector<int> bottom = {px[(h - 1) * w * 3], px[(h - 1) * w * 3 + 1], px[(h - 1) * w * 3 + 2]};
  stbi_image_free(px);
  EXPECT_EQ(top, (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(bottom, (std::vector<int>{255, 0, 0}));
  b.expectNothingLeft();
}

TEST(ScreenshotCommand, PageThatNeverLoadsFailsAndWritesNothing) {
  if (!haveSystemChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ShotBench b;
  const std::string out = b.work.path("never.png");
  const std::string url = b.api.url() + "/never";
  auto r = b.cli.run({"screenshot", url, "--out", out, "--timeout", "2", "--wait", "0"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("screenshot failed for " + url + ": deadline exceeded")) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fileExists(out));
  b.expectNothingLeft();
}

}  // namespace
}  // namespace vandu::commands
