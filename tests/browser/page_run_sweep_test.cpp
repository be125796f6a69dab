// The sweep of profile folders left by killed page runs: only this user's folders with the
// exact name pattern, only those whose run is gone (its lock free, or no lock and long unchanged),
// never a link, a file or another prefix's folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "browser/internal.hpp"
#include "browser/page_run.hpp"
#include "support/poll.hpp"
#include "support/run.hpp"
#include "support/slowdown.hpp"
#include "support/temp_home.hpp"

namespace vandu::browser {
namespace {

// Sets the modification time of `path` to `ago` seconds before now.
void sweepTestAge(const std::string& path, int ago) {
  struct timespec times[2] = {{::time(nullptr) - ago, 0}, {::time(nullptr) - ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PageRunSweep, OnlyFoldersOfRunsThatAreGone) {
  bench::TempDir root("pagesweep");
  auto folder = [&](const std::string& name, bool withLock) {
    bench::writeFile(root.path(name + "/page.html"), "<p>the document</p>");
    if (withLock) bench::writeFile(root.path(name + "/" + kPageRunLockName), "");
  };
  folder("vandu-render-Held01", true);   // a run under way holds its lock
  folder("vandu-render-Gone01", true);   // killed: the lock is free
  folder("vandu-render-Young1", false);  // no lock yet, just made
  folder("vandu-render-Old001", false);  // no lock, unchanged for an hour
  folder("vandu-render-TooLong", true);  // not the name pattern
  folder("vandu-page-Gone02", true);     // another prefix
  folder("elsewhere", true);
  bench::writeFile(root.path("vandu-render-File01"), "a file");
  ASSERT_EQ(::symlink(root.path("elsewhere").c_str(), root.path("vandu-render-Link01").c_str()), 0);
  sweepTestAge(root.path("vandu-render-Old001"), 3600);
  const int held = ::open(root.path(std::string("vandu-render-Held01/") + kPageRunLockName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  if (::geteuid() == 0) {
    folder("vandu-render-Other1", true);  // another user's
    ASSERT_EQ(::chown(root.path("vandu-render-Other1").c_str(), 65534, 65534), 0);
  }

  sweepStalePageRuns(root.path(), "vandu-render-");
  ::close(held);

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"elsewhere",           "vandu-page-Gone02",   "vandu-render-File01",
                                   "vandu-render-Held01", "vandu-render-Link01", "vandu-render-TooLong",
                                   "vandu-render-Young1"};
  if (::geteuid() == 0) want.insert(want.begin() + 5, "vandu-render-Other1");
  EXPECT_EQ(left, want);
  // The link's target is untouched.
  EXPECT_TRUE(std::filesystem::exists(root.path("elsewhere/page.html")));
}

// Which command lines start a browser on a profile: the switch as one whole argument, or as one
// blank-separated word of the title a browser helper rewrites its command line into; the path
// compared byte for byte, so "|", "." and "[" in it are plain characters.
TEST(PageRunSweep, ACommandLineNamesItsProfileExactly) {
  using namespace std::string_literals;
  const std::string dir = "/tmp/t|x.*[a]/vandu-e2e-Ab12Cd";
  struct Case {
    std::string cmdline;
    bool names;
  };
  const Case cases[] = {
      {"/usr/bin/chromium\0--headless\0--user-data-dir="s + dir + "\0about:blank\0"s, true},
      {"/usr/lib/chromium/chromium --type=renderer --user-data-dir="s + dir + " --lang=en-US\0"s, true},
      {"/usr/lib/chromium/chromium --type=zygote --user-data-dir="s + dir + "\0\0\0"s, true},
      {"/usr/lib/chromium/chromium --type=zygote --user-data-dir="s + dir, true},
      // Another folder that a pattern would have matched.
      {"sleep\0/tmp/t\0"s, false},
      {"sh\0-c\0x.*[a]/vandu-e2e-Ab12Cd\0"s, false},
      {"prog\0--user-data-dir=/tmp/tzx..[a]/vandu-e2e-Ab12Cd\0"s, false},
      // The same folder with more after it, or only its path.
      {"prog\0--user-data-dir="s + dir + "2\0"s, false},
      {"prog --type=gpu --user-data-dir="s + dir + "/Default --x\0"s, false},
      {"prog\0"s + dir + "\0"s, false},
      {"prog\0x--user-data-dir="s + dir + "\0"s, false},
      // A shell snippet holding the switch inside quotes is no browser on it.
      {"sh\0-c\0pkill -f '--user-data-dir="s + dir + "'\0"s, false},
      {""s, false},
  };
  for (const Case& c : cases) {
    std::string shown = c.cmdline;
    std::replace(shown.begin(), shown.end(), '\0', '|');
    EXPECT_EQ(commandLineNamesProfile(c.cmdline, dir), c.names) << shown;
  }
  EXPECT_FALSE(commandLineNamesProfile("prog\0--user-data-dir=\0"s, ""));
}

// A process of the test started with `argv` in a process group of its own; the group is killed
// and the process reaped at the end.
struct SweepTestProcess {
  pid_t pid = -1;
  explicit SweepTestProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Started once its command line is its own (no longer the test's, as right after the fork).
    const std::string want = argv.back();
    const bool started = bench::pollUntil(
        [&] {
          auto cmdline = base::tryReadFile("/proc/" + std::to_string(pid) + "/cmdline");
          return cmdline && cmdline->find(want) != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!started) ADD_FAILURE() << "process " << argv.back() << " did not start";
  }
  // Whether it has ended, waiting up to `limit` (scaled) for that.
  bool endsWithin(std::chrono::milliseconds limit) {
    return bench::pollUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          pid = -pid;  // reaped; the group is still killed at the end
          return true;
        },
        limit);
  }
  bool running() const {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
  ~SweepTestProcess() {
    const pid_t group = pid > 0 ? pid : -pid;
    ::kill(-group, SIGKILL);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// A temporary folder whose path holds "|" and other bytes a regular expression reads: the sweep
// kills the browser started on the killed run's profile and nothing else, however a pattern made
// of that path would read (the folder's parent, or any command line with the text after "|").
TEST(PageRunSweep, ATemporaryFolderWithPatternBytesKillsOnlyItsOwnBrowser) {
  bench::TempDir tmp("pagesweeprx");
  const std::string root = tmp.path("run|x.*[a]");
  const std::string dir = root + "/vandu-e2e-Gone01";
  bench::writeFile(dir + "/" + kPageRunLockName, "");  // the lock no run holds

  const std::vector<std::string> shell = {"/bin/sh", "-c", "sleep 600 & wait", "sh"};
  auto with = [&](const std::string& arg) {
    std::vector<std::string> argv = shell;
    argv.push_back(arg);
    return argv;
  };
  SweepTestProcess browser(with("--user-data-dir=" + dir));
  SweepTestProcess parentFolder(with(tmp.path("run")));                       // "<tmp>/run" before the "|"
  SweepTestProcess afterBar(with("/elsewhere/xyz[a]/vandu-e2e-Gone01"));      // "x.*[a]/…" after it
  SweepTestProcess prefix(with("--user-data-dir=" + dir + "-other"));         // a longer folder

  // The watchdog's pattern finds the same one process.
  bench::RunResult found = bench::runProgram("pgrep", {"-f", "--", profileProcessPattern(dir)});
  EXPECT_EQ(found.out, std::to_string(browser.pid) + "\n") << found;
  EXPECT_EQ(pidsForUserDataDir(dir), std::vector<int>{browser.pid});

  sweepStalePageRuns(root, "vandu-e2e-");
  EXPECT_TRUE(browser.endsWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(parentFolder.running());
  EXPECT_TRUE(afterBar.running());
  EXPECT_TRUE(prefix.running());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vandu::browser
