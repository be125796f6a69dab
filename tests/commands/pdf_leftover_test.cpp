// A `pdf` killed while Chromium prints leaves its render folder (the document's text in
// page.html) in the temporary folder; the next `pdf` removes it, and leaves the folder of a run
// still under way alone. Under a $TMPDIR too long for the browser's socket the run's short folder
// in /tmp goes the same way.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;

// The render folders in `tmp`.
std::vector<std::string> pdfLeftoverFolders(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("vandu-render-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

TEST(PdfLeftovers, AKilledRendersFolderIsSweptByTheNextRun) {
  VANDU_REQUIRE_SANDBOX();
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  // In a /tmp of its own: every run also sweeps the short folders that killed runs left in /tmp,
  // and removing another test's would be this run's first file removal.
  Sandbox box;
  CliRunner cli;
  cli.options().inSandbox = &box;
  cli.options().env["NO_COLOR"] = "1";
  cli.options().timeout = std::chrono::seconds(120);
  const std::string limit = scaledTimeoutArg(std::chrono::seconds(60), "s");  // the command's own, scaled
  TempDir dir{"pdfleft"};
  TempDir tmp{"pdflefttmp"};
  writeFile(dir.path("page.html"), "<!doctype html><html><body><h1>Secret figures</h1></body></html>");
  cli.options().env["TMPDIR"] = tmp.path();

  // Killed at the first file removal of the run, the clean-up after the page was printed.
  cli.setProgram("strace");
  RunResult r = cli.run({"-qq", "-o", "/dev/null", "-e", "inject=unlink,unlinkat,rmdir:signal=KILL:when=1", VANDU_BIN,
                         "pdf", "--in", dir.path("page.html"), "--out", dir.path("page.pdf"), "--timeout", limit});
  cli.setProgram(VANDU_BIN);
  ASSERT_TRUE(r.exitCode == 128 + 9 || r.signal == 9) << r;
  const std::vector<std::string> left = pdfLeftoverFolders(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(fileExists(left[0] + "/page.html"));
  ASSERT_TRUE(pollUntil([&] { return !anyProcessMentions(tmp.path()); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(100)))
      << "a browser of the killed run still runs";

  r = cli.run({"pdf", "--in", dir.path("page.html"), "--out", dir.path("again.pdf"), "--timeout", limit});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(pdfLeftoverFolders(tmp.path()).empty());
}

// The short temporary folders ("vandu-tmp-XXXXXX") in the sandbox's /tmp.
std::vector<std::string> pdfShortTmpFolders(const Sandbox& box) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(box.path("/tmp"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("vandu-tmp-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PdfLeftovers, AKilledRunsShortTemporaryFolderIsSweptByTheNextRun) {
  VANDU_REQUIRE_SANDBOX();
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  Sandbox box;
  CliRunner cli;
  cli.options().env["NO_COLOR"] = "1";
  cli.options().timeout = std::chrono::seconds(120);
  const std::string limit = scaledTimeoutArg(std::chrono::seconds(60), "s");  // the command's own, scaled
  cli.options().inSandbox = &box;
  TempDir dir{"pdfshort"};
  TempDir tmp{"pdfshorttmp"};
  // A temporary folder so long that the browser's socket could not live under it.
  const std::string longTmp = tmp.path(std::string(70, 'l'));
  std::filesystem::create_directories(longTmp);
  cli.options().env["TMPDIR"] = longTmp;
  writeFile(dir.path("page.html"), "<!doctype html><html><body><h1>Secret figures</h1></body></html>");

  // Another run's folder that it still holds, and another user's: both stay.
  writeFile(box.path("/tmp/vandu-tmp-Held01/vandu-run.lock"), "");
  const int held = ::open(box.path("/tmp/vandu-tmp-Held01/vandu-run.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  writeFile(box.path("/tmp/vandu-tmp-Other1/vandu-run.lock"), "");
  ASSERT_EQ(::chown(box.path("/tmp/vandu-tmp-Other1").c_str(), 65534, 65534), 0);

  // Killed at the first file removal of the run, the clean-up after the page was printed.
  cli.setProgram("strace");
  RunResult r = cli.run({"-qq", "-o", "/dev/null", "-e", "inject=unlink,unlinkat,rmdir:signal=KILL:when=1", VANDU_BIN,
                         "pdf", "--in", dir.path("page.html"), "--out", dir.path("page.pdf"), "--timeout", limit});
  cli.setProgram(VANDU_BIN);
  ASSERT_TRUE(r.exitCode == 128 + 9 || r.signal == 9) << r;
  const std::vector<std::string> left = pdfShortTmpFolders(box);
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  ASSERT_TRUE(pollUntil([&] { return !anyProcessMentions(longTmp); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(100)))
      << "a browser of the killed run still runs";

  r = cli.run({"pdf", "--in", dir.path("page.html"), "--out", dir.path("again.pdf"), "--timeout", limit});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(pdfShortTmpFolders(box), (std::vector<std::string>{"vandu-tmp-Held01", "vandu-tmp-Other1"}));
  EXPECT_TRUE(pdfLeftoverFolders(longTmp).empty());
  ::close(held);
}

}  // namespace
}  // namespace vandu::commands
