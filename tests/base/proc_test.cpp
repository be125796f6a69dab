#include "base/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.hpp"
#include "support/poll.hpp"
#include "support/slowdown.hpp"
#include "support/temp_home.hpp"

namespace vandu::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True while `pid` is a live process (a zombie waiting for its parent counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcTest, CapturesStreamsAndExitStatus) {
  auto r = runBash("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.statusText(), "exit status 3");

  auto ok = run({"true"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.statusText(), "");
}

TEST(ProcTest, OutsideInputStaysData) {
  const std::string marker = bench::TempDir("proc").path("pwned");
  auto r = runBash(R"(printf '%s|' "$@")", {"a b", "$(touch " + marker + ")", "'\"", "", "*"});
  EXPECT_EQ(r.out, "a b|$(touch " + marker + ")|'\"||*|");
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto argv = run({"printf", "%s\n", "; rm -rf /", "$HOME"});
  EXPECT_EQ(argv.out, "; rm -rf /\n$HOME\n");
}

TEST(ProcTest, CombinedOutputKeepsOrder) {
  RunOptions o;
  o.combineOutput = true;
  auto r = runBash("echo 1; echo 2 >&2; echo 3", {}, o);
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcTest, LargeInputAndOutputOnBothStreamsDoNotDeadlock) {
  RunOptions o;
  o.input = std::string(4 << 20, 'x');
  o.timeout = bench::scaled(30s);
  auto r = runBash("tee /dev/stderr", {}, o);
  EXPECT_TRUE(r.ok()) << r.statusText();
  EXPECT_EQ(r.out.size(), o.input->size());
  EXPECT_EQ(r.err.size(), o.input->size());
  EXPECT_EQ(r.out, *o.input);
}

TEST(ProcTest, InputToAChildThatDoesNotReadIt) {
  RunOptions o;
  o.input = std::string(8 << 20, 'y');
  auto r = runBash("exit 0", {}, o);  // the write side meets a closed pipe: no SIGPIPE for us
  EXPECT_TRUE(r.ok());
  auto none = runBash("cat");  // no input: /dev/null, so cat ends at once
  EXPECT_EQ(none.out, "");
}

TEST(ProcTest, ChildGetsDefaultSignalHandling) {
  // With SIGPIPE ignored here, a child that inherited that would see write errors instead of
  // ending quietly when its reader goes away.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto r = runBash("yes | head -n 1");
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcTest, EnvironmentChanges) {
  setenv("VANDU_PROC_TEST_A", "from-parent", 1);
  setenv("VANDU_PROC_TEST_B", "gone", 1);
  RunOptions o;
  o.env = {{"VANDU_PROC_TEST_A", "changed"}, {"VANDU_PROC_TEST_C", "new value"}};
  o.unsetEnv = {"VANDU_PROC_TEST_B"};
  auto r = runBash(R"(echo "$VANDU_PROC_TEST_A|${VANDU_PROC_TEST_B-unset}|$VANDU_PROC_TEST_C")",
                   {}, o);
  EXPECT_EQ(r.out, "changed|unset|new value\n");

  RunOptions clear;
  clear.clearEnv = true;
  clear.env = {{"ONLY", "1"}};
  EXPECT_EQ(run({"env"}, clear).out, "ONLY=1\n");
  unsetenv("VANDU_PROC_TEST_A");
  unsetenv("VANDU_PROC_TEST_B");
}

TEST(ProcTest, WorkingFolder) {
  bench::TempDir dir("proc");
  RunOptions o;
  o.dir = dir.path();
  EXPECT_EQ(run({"pwd", "-P"}, o).out,
            std::filesystem::canonical(dir.path()).string() + "\n");

  o.dir = dir.path("missing");
  try {
    run({"pwd"}, o);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "chdir " + o.dir + ": no such file or directory");
  }
}

TEST(ProcTest, StartFailures) {
  try {
    run({"vandu-no-such-program"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exec: \"vandu-no-such-program\": executable file not found in $PATH");
  }
  bench::TempDir dir("proc");
  bench::writeFile(dir.path("script"), "#!/bin/sh\necho hi\n", 0644);  // not executable
  EXPECT_THROW(run({dir.path("script")}), Error);
  EXPECT_THROW(run({}), Error);
}

TEST(ProcTest, RelativePathEntriesAreNeverSearched) {
  bench::TempDir dir("proc");
  bench::writeFile(dir.path("bin/vandu-rel-prog"), "#!/bin/sh\necho ran\n", 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("PATH", ("bin::" + oldPath).c_str(), 1);
  EXPECT_THROW(run({"vandu-rel-prog"}), Error);
  setenv("PATH", (dir.path("bin") + ":" + oldPath).c_str(), 1);
  EXPECT_EQ(run({"vandu-rel-prog"}).out, "ran\n");
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);
}

TEST(ProcTest, TimeLimitKillsTheWholeProcessGroup) {
  // The work never ends by itself, so the limit is what ends it. The shell must get to print its
  // background child's pid before the limit fires: when a busy machine did not let it, the run
  // is repeated with twice the limit.
  RunResult r;
  std::chrono::milliseconds limit = 300ms;
  for (;;) {
    RunOptions o;
    o.timeout = limit;
    const auto start = Clock::now();
    r = runBash("sleep infinity & echo $!; sleep infinity", {}, o);
    EXPECT_LT(Clock::now() - start, limit + bench::scaled(5s));
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.statusText(), "signal: killed");
    if (!r.out.empty() || limit >= bench::scaled(10s)) break;
    limit *= 2;
  }
  const pid_t background = static_cast<pid_t>(std::atoi(r.out.c_str()));
  ASSERT_GT(background, 0) << "the shell printed nothing within " << limit.count() << " ms";
  EXPECT_TRUE(bench::pollUntil([&] { return !alive(background); }, 5s));
  if (alive(background)) kill(background, SIGKILL);
}

// A child started with dieWithParent ends as soon as the process that started it is killed
// (SIGKILL: no exit path of that process runs); one started without it lives on.
TEST(ProcTest, ChildDiesWithItsParentWhenAsked) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "dieWithParent" : "without");
    bench::TempDir dir("proc");
    const std::string pidFile = dir.path("pid");
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      RunOptions o;
      o.dieWithParent = die;
      o.out = Stdio::Null;
      try {
        runBash(R"(echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep infinity)", {pidFile}, o);
      } catch (...) {
      }
      ::_exit(0);
    }
    std::string text;
    bench::pollUntil(
        [&] {
          std::ifstream in(pidFile);
          return std::getline(in, text) && !text.empty();
        },
        10s);
    const pid_t child = static_cast<pid_t>(std::atoi(text.c_str()));
    ASSERT_GT(child, 0) << "the child never started";
    ::kill(starter, SIGKILL);
    int status = 0;
    ::waitpid(starter, &status, 0);
    if (die) {
      EXPECT_TRUE(bench::pollUntil([&] { return !alive(child); }, 5s));
    } else {
      // Proving it lives on needs a fixed wait (a dying child would be gone by then).
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(alive(child));
    }
    ::kill(child, SIGKILL);
  }
}

// The child that dies with its parent is started another way (fork and exec), with the same
// streams, input, working folder, signal handling and start errors as any other child.
TEST(ProcTest, ChildThatDiesWithItsParentIsStartedAlike) {
  bench::TempDir dir("proc");
  bench::writeFile(dir.path("script"), "#!/bin/sh\necho hi\n", 0644);  // not executable
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  for (bool die : {false, true}) {
    SCOPED_TRACE(die ? "dieWithParent" : "spawned");
    RunOptions o;
    o.dieWithParent = die;
    o.input = "in put";
    o.dir = dir.path();
    auto r = runBash("cat; echo; pwd -P; echo err >&2; yes | head -n 1; exit 4", {}, o);
    EXPECT_EQ(r.out, "in put\n" + std::filesystem::canonical(dir.path()).string() + "\ny\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.statusText(), "exit status 4");
    RunOptions both;
    both.dieWithParent = die;
    both.combineOutput = true;
    EXPECT_EQ(runBash("echo 1; echo 2 >&2; cat", {}, both).out, "1\n2\n");  // no input: /dev/null
    try {
      run({dir.path("script")}, both);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "fork/exec " + dir.path("script") + ": permission denied");
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ProcTest, FinishedChildIsNotHeldUpByItsBackgroundProcesses) {
  // The background child never ends by itself: a run that waited for it would hit the limit.
  RunOptions o;
  o.timeout = bench::scaled(20s);
  const auto start = Clock::now();
  auto r = runBash("sleep infinity & echo $!; echo done", {}, o);
  EXPECT_LT(Clock::now() - start, bench::scaled(5s));
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timedOut);
  const pid_t background = static_cast<pid_t>(std::atoi(r.out.c_str()));
  EXPECT_NE(r.out.find("\ndone\n"), std::string::npos);
  if (background > 0) kill(background, SIGKILL);
}

TEST(ProcTest, EndedBySignal) {
  auto r = runBash("kill -TERM $$");
  EXPECT_TRUE(r.signaled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.statusText(), "signal: terminated");
}

TEST(ProcTest, StreamsCanBeDiscarded) {
  RunOptions o;
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  auto r = runBash("echo out; echo err >&2; exit 0", {}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ProcTest, LastLines) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* want;
  } table[] = {
      {"a\nb\nc\nd\n", 2, "c\nd"},
      {"a\nb\nc", 5, "a\nb\nc"},
      {"a\nb\nc\n\n\n", 1, "c"},
      {"only", 1, "only"},
      {"", 3, ""},
      {"a\nb", 0, ""},
      {"\nx", 1, "x"},
      {"\nx", 2, "\nx"},
  };
  for (const auto& c : table) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text << " " << c.n;
}

// The named failure policies: what each makes of a clean exit, a failing exit and a program
// that cannot be started.
TEST(ProcTest, FailurePolicies) {
  const std::vector<std::string> fine = {"bash", "-c", "echo '  done  '"};
  const std::vector<std::string> failing = {"bash", "-c", "echo ' no such session '; exit 2"};
  const std::vector<std::string> silentFail = {"bash", "-c", "exit 1"};
  const std::vector<std::string> missing = {"vandu-no-such-program-xyz"};

  EXPECT_EQ(runIgnoringFailure(fine)->out, "  done  \n");
  EXPECT_EQ(runIgnoringFailure(failing)->exitCode, 2);
  EXPECT_FALSE(runIgnoringFailure(missing).has_value());

  EXPECT_TRUE(runSucceeds(fine));
  EXPECT_FALSE(runSucceeds(failing));
  EXPECT_FALSE(runSucceeds(missing));

  RunOutcome ok = runOutcome(fine);
  EXPECT_TRUE(ok.ok && ok.started);
  EXPECT_EQ(ok.failure, "");
  EXPECT_EQ(ok.output, "  done  \n");
  RunOutcome bad = runOutcome(failing);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.started);
  EXPECT_EQ(bad.failure, "exit status 2");
  EXPECT_EQ(bad.output, " no such session \n");
  RunOutcome absent = runOutcome(missing);
  EXPECT_FALSE(absent.ok || absent.started);
  EXPECT_EQ(absent.failure, R"(exec: "vandu-no-such-program-xyz": executable file not found in $PATH)");
  EXPECT_EQ(absent.output, "");

  EXPECT_EQ(runReport(fine).out, "done");
  EXPECT_TRUE(runReport(fine).ok);
  EXPECT_EQ(runReport({"bash", "-c", "echo to-err >&2; exit 4"}).out, "to-err");  // both streams by default
  EXPECT_EQ(runReport(missing).out, absent.failure);
  EXPECT_FALSE(runReport(missing).ok);

  EXPECT_EQ(runChecked(fine).out, "  done  \n");
  try {
    runChecked(failing);
    ADD_FAILURE() << "a failing child must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exit status 2: no such session");
  }
  try {
    runChecked(silentFail);
    ADD_FAILURE() << "a failing child must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "exit status 1");
  }
  EXPECT_THROW(runChecked(missing), Error);
}

TEST(ProcTest, DiscardingOutputKeepsACombinedStream) {
  RunOptions quiet = discardingOutput();
  EXPECT_EQ(quiet.out, Stdio::Null);
  EXPECT_EQ(quiet.err, Stdio::Null);
  EXPECT_EQ(run({"bash", "-c", "echo x; echo y >&2"}, quiet).out, "");
  RunOptions combined = discardingOutput(combinedOutput());
  EXPECT_EQ(run({"bash", "-c", "echo x; echo y >&2"}, combined).out, "x\ny\n");
  RunOptions inherit;
  inherit.err = Stdio::Inherit;
  EXPECT_EQ(discardingOutput(inherit).err, Stdio::Inherit);
}

// A detached child: found in PATH on request, given extra environment, its output in a file.
// Closed standard descriptors get /dev/null, so a file opened afterwards takes another number.
// Runs in a child, whose descriptors can be closed without harm; the child's exit code says
// which check failed.
TEST(ProcTest, ClosedStandardDescriptorsAreReservedBeforeAnythingIsOpened) {
  bench::TempDir dir("proc");
  const std::string file = dir.path("later.txt");
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  for (const Case& c : {Case{"input", {0}}, Case{"output and error", {1, 2}}, Case{"all three", {0, 1, 2}}}) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : c.closed) ::close(fd);
      reserveStandardDescriptors();
      struct stat null {};
      if (::stat("/dev/null", &null) != 0) _exit(10);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) _exit(20 + fd);
      }
      for (int fd : c.closed) {
        struct stat st {};
        ::fstat(fd, &st);
        if (!S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) _exit(30 + fd);
      }
      const int later = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (later <= 2) _exit(40);
      char byte;
      if (std::find(c.closed.begin(), c.closed.end(), 0) != c.closed.end() && ::read(0, &byte, 1) != 0) _exit(50);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ProcTest, SpawnedProcessRunsDetached) {
  bench::TempDir dir("proc");
  const std::string outPath = dir.path("out");
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnSpec spec;
  spec.argv = {"bash", "-c", "echo \"$VANDU_SPAWN_PROBE\"; read -r -a f < /proc/$$/stat; echo \"${f[5]}\"; echo $$"};
  spec.searchPath = true;
  spec.newSession = true;
  spec.outFd = fd;
  spec.setEnv = {"VANDU_SPAWN_PROBE=given"};
  pid_t pid = spawnProcess(spec);
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(outPath);
  std::string probe, sid, self;
  std::getline(in, probe);
  std::getline(in, sid);
  std::getline(in, self);
  EXPECT_EQ(probe, "given");
  EXPECT_EQ(sid, self);  // leads a session of its own

  SpawnSpec unsearched;
  unsearched.argv = {"bash"};
  EXPECT_THROW(spawnProcess(unsearched), Error);  // a bare name is a path without searchPath
}

}  // namespace
}  // namespace vandu::base
