// The files that `pdf`, `screenshot` and `ai image` write replace the earlier file whole: killed at
// the write (strace, SIGKILL at the first write to the output path, or at the run's rename) or run
// on a full tmpfs, they leave the earlier bytes as they were, also when the image is made from
// the very file it replaces (`ai image --ref hero.jpg --out hero.jpg`). And a killed `pdf` leaves
// no copy of the document outside the private render folder.
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;

bool haveChromiumForOutputs() { return ::access("/usr/bin/chromium", X_OK) == 0; }
// A 64x48 PNG, as the image model would return it.
std::string generatedPNG() {
  std::vector<unsigned char> px(64 * 48 * 3, 90);
  std::string out;
  stbi_write_png_to_func([](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
                         &out, 64, 48, 3, px.data(), 64 * 3);
  return out;
}

// One command that writes `out` (a path inside `dir`), and how its new output begins.
struct Writer {
  std::string name;
  std::function<std::vector<std::string>(const std::string& dir)> args;
  std::string out;
  std::string oldBytes;
  std::string newPrefix;
  std::string newSuffix;  // how a whole new output ends
  bool needsChromium;
};

std::vector<Writer> writers(const std::string& pageURL) {
  return {
      {"pdf",
       [](const std::string& dir) {
         return std::vector<std::string>{"pdf", "--in", dir + "/page.html", "--out", dir + "/out.pdf",
                                         "--timeout", scaledTimeoutArg(std::chrono::seconds(60), "s")};
       },
       "out.pdf", "%PDF-1.4 the customer's earlier PDF", "%PDF", "%%EOF\n", true},
      {"screenshot",
       [pageURL](const std::string& dir) {
         return std::vector<std::string>{"screenshot", pageURL, "--out", dir + "/shot.png", "--wait", "0",
                                         "--timeout", scaledTimeoutArg(std::chrono::seconds(45), "")};
       },
       "shot.png", "\x89PNG the earlier screenshot", "\x89PNG", std::string("IEND\xAE\x42\x60\x82", 8), true},
      // The agent's in-place edit: the reference is the file the new image replaces.
      {"ai image",
       [](const std::string& dir) {
         return std::vector<std::string>{"ai", "image", "same at dusk", "--ref", dir + "/hero.jpg", "--out", dir + "/hero.jpg"};
       },
       "hero.jpg", "", "\xFF\xD8", "\xFF\xD9", false},
  };
}

struct OutputBench {
  FakeAPI api;
  CliRunner cli{api};
  // The render and shot folders of the runs, also those a killed run leaves.
  TempDir tmp{"outputs-tmp"};
  std::string png = generatedPNG();
  explicit OutputBench(FakeAPI::Options options = {}) : api(options) {
    cli.options().env["NO_COLOR"] = "1";
    cli.options().env["TMPDIR"] = tmp.path();
    cli.options().timeout = std::chrono::seconds(120);
    api.on("POST", "/api/v1/ai/images/generations", 200,
           nlohmann::json{{"data", nlohmann::json::array({{{"b64_json", base::base64StdEncode(png)}}})}});
    api.on("GET", "/page", Reply::text(200, "<!doctype html><h1>A page</h1>", "text/html; charset=utf-8"));
  }
  // The files each writer starts from: its input and the earlier output.
  void seed(const std::string& dir, Writer& w) {
    writeFile(dir + "/page.html", "<!doctype html><html><body><h1>Report</h1></body></html>");
    if (w.oldBytes.empty()) w.oldBytes = png;  // the reference image of `ai image` is a real image
    writeFile(dir + "/" + w.out, w.oldBytes);
  }
};

TEST(OutputFiles, KilledAtTheWriteKeepsTheEarlierFile) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  OutputBench b;
  for (Writer& w : writers(b.api.url() + "/page")) {
    SCOPED_TRACE(w.name);
    if (w.needsChromium && !haveChromiumForOutputs()) continue;
    TempDir dir{"outkill"};
    b.seed(dir.path(), w);
    const std::string out = dir.path(w.out);
    // Killed at the first write to the output path, or at the run's first rename (the new file's,
    // into place): afterwards the path holds the earlier bytes or a whole new file.
    const std::vector<std::vector<std::string>> killPoints = {
        {"-P", out, "-e", "trace=write", "-e", "inject=write:signal=KILL:when=1"},
        {"-e", "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:signal=KILL:when=1"},
    };
    int kills = 0;
    for (const auto& point : killPoints) {
      writeFile(out, w.oldBytes);
      std::vector<std::string> args = {"-qq", "-o", "/dev/null"};
      args.insert(args.end(), point.begin(), point.end());
      args.push_back(VANDU_BIN);
      for (const auto& a : w.args(dir.path())) args.push_back(a);
      b.cli.setProgram("strace");
      RunResult r = b.cli.run(args);
      b.cli.setProgram(VANDU_BIN);
      const bool killed = r.exitCode == 128 + 9 || r.signal == 9;
      kills += killed;
      const std::string now = readFile(out);
      EXPECT_TRUE(now == w.oldBytes || (now.starts_with(w.newPrefix) && now.ends_with(w.newSuffix)))
          << point.back() << (killed ? " (killed)" : "") << ": " << now.size() << " bytes";
    }
    EXPECT_GE(kills, 1);

    // Run again to the end: the new output replaces the earlier one whole.
    RunResult r = b.cli.run(w.args(dir.path()));
    ASSERT_EQ(r.exitCode, 0) << r;
    const std::string now = readFile(out);
    EXPECT_TRUE(now.starts_with(w.newPrefix) && now.ends_with(w.newSuffix));
  }
}

TEST(OutputFiles, FullDiskKeepsTheEarlierFile) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  OutputBench b{FakeAPI::Options{.sandbox = &box}};
  b.cli.options().inSandbox = &box;
  mountSmallTmpfs(box, "/tmp/full", 512 * 1024);
  const std::string dir = box.path("/tmp/full");
  std::vector<Writer> all = writers(b.api.url() + "/page");
  for (Writer& w : all) b.seed(dir, w);
  const std::string filler = fillDisk(dir);
  for (const Writer& w : all) {
    SCOPED_TRACE(w.name);
    if (w.needsChromium && !haveChromiumForOutputs()) continue;
    RunResult r = b.cli.run(w.args("/tmp/full"));
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    EXPECT_EQ(readFile(dir + "/" + w.out), w.oldBytes);
    // Nothing of the failed write is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// Killed while Chromium prints, `pdf` leaves the page it printed only inside the render's own
// folder (0700), never as a file of its own in the temporary folder.
TEST(OutputFiles, KilledPdfLeavesNoPageInTheTemporaryFolder) {
  VANDU_REQUIRE_SANDBOX();
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  if (!haveChromiumForOutputs()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  // In a /tmp of its own: every run also sweeps the short folders that killed runs left in /tmp,
  // and removing another test's would be this run's first file removal.
  Sandbox box;
  OutputBench b;
  b.cli.options().inSandbox = &box;
  TempDir dir{"pdfkill"};
  TempDir tmp{"pdfkilltmp"};
  writeFile(dir.path("page.html"), "<!doctype html><html><body><h1>Secret figures</h1></body></html>");
  b.cli.options().env["TMPDIR"] = tmp.path();
  // The first file removal of the run comes after the page was printed: the clean-up.
  b.cli.setProgram("strace");
  RunResult r = b.cli.run({"-qq", "-o", "/dev/null", "-e", "inject=unlink,unlinkat,rmdir:signal=KILL:when=1", VANDU_BIN,
                           "pdf", "--in", dir.path("page.html"), "--out", dir.path("page.pdf"), "--timeout",
                           scaledTimeoutArg(std::chrono::seconds(60), "s")});
  b.cli.setProgram(VANDU_BIN);
  EXPECT_TRUE(r.exitCode == 128 + 9 || r.signal == 9) << r;
  // The browser ends by itself once its DevTools pipe closes.
  ASSERT_TRUE(pollUntil([&] { return !anyProcessMentions(tmp.path()); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(100)))
      << "a browser of the killed run still runs";
  int folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << e.path() << " is a file in the temporary folder";
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
      ++folders;
    }
  }
  EXPECT_GE(folders, 1);
}

}  // namespace
}  // namespace vandu::commands
