// The runner: exit codes, both output streams, stdin, the environment it builds, the working
// folder and the time limit. It runs /bin/sh and env through runProgram, the same code that
// runVandu and CliRunner use.
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest-spi.h>

#include "support/bench.hpp"
#include "support/scoped_env.hpp"
#include "support/spawn.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

RunResult sh(const std::string& script, RunOptions o = {}) { return runProgram("/bin/sh", {"-c", script}, o); }

std::map<std::string, std::string> envOf(const RunResult& r) {
  std::map<std::string, std::string> env;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST(Runner, CapturesExitCodeAndBothStreams) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    int exitCode;
  } cases[] = {
      {"printf 'a\\nb'; printf 'oops' >&2; exit 3", "a\nb", "oops", 3},
      {"true", "", "", 0},
      {"printf 'x'; printf 'y' >&2; printf 'z'", "xz", "y", 0},
      {"exit 255", "", "", 255},
  };
  for (const auto& c : cases) {
    RunResult r = sh(c.script);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script << r;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
  }
}

TEST(Runner, ReportsDeathBySignal) {
  RunResult r = sh("kill -TERM $$");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(r.describe(), HasSubstr("signal 15"));
}

TEST(Runner, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, stderr first: a runner reading one stream at a time would hang.
  RunResult r = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o",
                   {.timeout = 20s});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(Runner, FeedsStdin) {
  RunResult r = runProgram("/bin/cat", {}, {.input = "hello\nworld"});
  EXPECT_EQ(r.out, "hello\nworld");

  // More input than a pipe holds, while the child also writes a lot: no deadlock either way.
  std::string big(2'000'000, 'x');
  r = sh("cat; printf done >&2", {.input = big, .timeout = 20s});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err, "done");

  // A child that reads nothing must not make the runner fail on the unread input.
  r = sh("exit 4", {.input = big});
  EXPECT_EQ(r.exitCode, 4);
}

TEST(Runner, StdinWithoutInputIsDevNullOrClosed) {
  const std::string probe = "if readlink /proc/self/fd/0; then :; else echo closed; fi";
  EXPECT_EQ(sh(probe).out, "/dev/null\n");
  EXPECT_EQ(sh(probe, {.closeStdin = true}).out, "closed\n");
  EXPECT_EQ(sh("cat").out, "");
}

TEST(Runner, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string pidFile = dir.path("bg.pid");
  // Work that never ends by itself, so the limit (the runner scales it) is what ends it however
  // large the slowdown factor is.
  auto start = std::chrono::steady_clock::now();
  RunResult r = sh("sleep infinity & echo $! > '" + pidFile + "'; echo started; sleep infinity", {.timeout = 500ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, scaled(5s));

  // The background sleep was in the group too: it is gone (or a zombie about to be reaped).
  pid_t bg = std::stoi(readFile(pidFile));
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  EXPECT_TRUE(pollUntil(ended, 5s)) << "background child " << bg << " survived the time limit";
  if (!ended()) ::kill(bg, SIGKILL);
}

TEST(Runner, ReturnsSoonWhenALeftoverChildHoldsTheOutput) {
  // The leftover child never ends by itself: a runner that waited for it would hit the limit.
  auto start = std::chrono::steady_clock::now();
  RunResult r = sh("sleep infinity & echo bye", {.timeout = 20s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(5s));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "bye\n");
}

TEST(Runner, BuildsAMinimalEnvironment) {
  ::setenv("VANDU_BENCH_LEAK", "1", 1);
  TempHome home;
  RunOptions o;
  o.home = home.path();
  o.pathFirst = {"/fake/bin"};
  o.apiUrl = "http://127.0.0.1:1";
  o.apiKey = "k-123";
  o.env = {{"EXTRA", "a b"}, {"TZ", "Europe/Berlin"}};
  o.unset = {"LANG"};
  RunResult r = runProgram("/usr/bin/env", {}, o);
  ::unsetenv("VANDU_BENCH_LEAK");
  ASSERT_EQ(r.exitCode, 0) << r;
  std::map<std::string, std::string> want = {
      {"PATH", "/fake/bin:" + o.systemPath},
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", home.path() + "/.config"},
      {"XDG_CACHE_HOME", home.path() + "/.cache"},
      {"TZ", "Europe/Berlin"},
      {"VANDU_API_URL", "http://127.0.0.1:1"},
      {"VANDU_API_KEY", "k-123"},
      {"EXTRA", "a b"},
  };
  // What the bench adds to every child on purpose: the slowdown factor, and in a sanitizer run
  // the sanitizer settings with the bench's log folder.
  for (const auto& e : detail::benchEnvironment()) want[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  EXPECT_EQ(want.count("VANDU_TEST_SLOWDOWN"), 1u);
  EXPECT_EQ(envOf(r), want);

  // Without the API options nothing of the API is set, and LANG and TZ have their defaults.
  // Without a home the run gets one of its own among the bench's folders, gone after the run, so
  // nothing it starts falls back on the runner's home.
  auto plain = envOf(runProgram("/usr/bin/env", {}, {}));
  EXPECT_EQ(plain.count("VANDU_API_URL"), 0u);
  EXPECT_THAT(plain["HOME"], ::testing::StartsWith(benchRoot() + "/home."));
  EXPECT_EQ(plain["XDG_CONFIG_HOME"], plain["HOME"] + "/.config");
  EXPECT_EQ(plain["XDG_CACHE_HOME"], plain["HOME"] + "/.cache");
  EXPECT_FALSE(fileExists(plain["HOME"]));
  EXPECT_EQ(plain["LANG"], "C.UTF-8");
  EXPECT_EQ(plain["TZ"], "UTC");
  // A HOME the test sets in the environment, or takes away, stays as asked.
  EXPECT_EQ(envOf(runProgram("/usr/bin/env", {}, {.env = {{"HOME", "/nowhere"}}}))["HOME"], "/nowhere");
  EXPECT_EQ(envOf(runProgram("/usr/bin/env", {}, {.unset = {"HOME"}})).count("HOME"), 0u);
}

// As root every child sees an /etc/caddy of the test's own over the machine's: the system
// Caddyfile vandu finds is the one the test gave (or none), and what a child writes there stays
// with the test. A CliRunner's runs share one; any other run starts from an empty one.
TEST(Runner, ChildrenSeeAnEtcCaddyOfTheTestsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a child mounts of its own";
  if (!std::filesystem::is_directory("/etc/caddy")) GTEST_SKIP() << "this machine has no /etc/caddy to cover";
  if (!detail::mountNamespacesWork()) GTEST_SKIP() << "this process may not make a mount namespace of its own";
  const std::string name = "vandu-bench-probe." + std::to_string(::getpid());
  ASSERT_FALSE(fileExists("/etc/caddy/" + name));
  CliRunner cli;
  writeFile(cli.etcCaddy() + "/Caddyfile", ":8080\n");
  cli.setProgram("/bin/sh");
  // It writes only where it sees the test's Caddyfile: a bench that failed to cover the machine's
  // folder must not leave the probe there.
  RunResult r = cli.run({"-c", "ls -A /etc/caddy; cat /etc/caddy/Caddyfile; "
                               "if [ \"$(cat /etc/caddy/Caddyfile)\" = :8080 ]; then echo written > /etc/caddy/" + name + "; fi"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Caddyfile\n:8080\n");
  EXPECT_EQ(readFile(cli.etcCaddy() + "/" + name), "written\n");
  EXPECT_FALSE(fileExists("/etc/caddy/" + name));
  EXPECT_EQ(cli.run({"-c", "ls -A /etc/caddy"}).out, "Caddyfile\n" + name + "\n");
  EXPECT_EQ(sh("ls -A /etc/caddy").out, "");
  // On a terminal too.
  const TerminalRun term = runOnTerminal({"/bin/sh", "-c", "ls -A /etc/caddy; echo end"}, {"PATH=/usr/bin:/bin"},
                                         std::chrono::seconds(20));
  EXPECT_EQ(term.screen, "end\r\n");
  // In a sandbox, the sandbox's own, shared by all its runs.
  if (!Sandbox::unavailableReason()) {
    Sandbox box;
    writeFile(box.etcCaddy() + "/Caddyfile", ":9090\n");
    EXPECT_EQ(sh("ls -A /etc/caddy; cat /etc/caddy/Caddyfile", {.inSandbox = &box}).out, "Caddyfile\n:9090\n");
  }
}

TEST(Runner, FindsProgramsOnTheChildPathAndRunsInTheGivenFolder) {
  FakeBin bin;
  bin.add("tool", {.out = "fake tool\n"});
  TempDir dir;
  RunResult r = runProgram("tool", {}, {.pathFirst = {bin.dir()}});
  EXPECT_EQ(r.out, "fake tool\n");

  r = runProgram("/bin/pwd", {}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, dir.path() + "\n");

  EXPECT_THROW(runProgram("no-such-program-anywhere", {}), std::runtime_error);
  try {
    runProgram(dir.path("missing"), {});
    FAIL() << "a missing program must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file"));
  }
}

TEST(CliRunner, PointsTheChildAtItsHomeBinAndApi) {
  FakeAPI api;
  CliRunner cli(api);
  cli.setProgram("/usr/bin/env");
  auto env = envOf(cli.run({}));
  EXPECT_EQ(env["HOME"], cli.home().path());
  EXPECT_EQ(env["XDG_CONFIG_HOME"], cli.home().configDir());
  EXPECT_EQ(env["VANDU_API_URL"], api.url());
  EXPECT_EQ(env["VANDU_API_KEY"], "test-key");
  EXPECT_EQ(env["PATH"].rfind(cli.bin().dir() + ":", 0), 0u) << env["PATH"];

  // A tweak changes one run only.
  env = envOf(cli.run({}, [](RunOptions& o) {
    o.unset.push_back("VANDU_API_KEY");
    o.env["NO_COLOR"] = "1";
  }));
  EXPECT_EQ(env.count("VANDU_API_KEY"), 0u);
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(envOf(cli.run({}))["VANDU_API_KEY"], "test-key");

  cli.setProgram("/bin/cat");
  EXPECT_EQ(cli.runWithInput({}, "y\n").out, "y\n");
}

// The test process itself runs with a home of its own among the bench's folders, so code run in
// it (a browser, Caddy, npm) writes nothing into the runner's home; the runner's values stay known.
TEST(TempHome, TheTestProcessHasAHomeOfItsOwn) {
  const std::string home = processHome();
  EXPECT_EQ(home, benchRoot() + "/process-home");
  EXPECT_EQ(std::getenv("HOME"), home);
  const std::pair<const char*, std::string> folders[] = {{"XDG_CONFIG_HOME", home + "/.config"},
                                                         {"XDG_CACHE_HOME", home + "/.cache"},
                                                         {"XDG_DATA_HOME", home + "/.local/share"},
                                                         {"XDG_STATE_HOME", home + "/.local/state"}};
  for (const auto& [name, want] : folders) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_EQ(std::string(std::getenv(name)), want);
    EXPECT_TRUE(std::filesystem::is_directory(want));
  }
  EXPECT_NE(runnerEnv("HOME"), home);
  EXPECT_EQ(runnerEnv("HOME").rfind(benchRoot(), 0), std::string::npos);
}

TEST(TempHome, HasXdgFoldersKeepsModesAndRemovesItself) {
  std::string where;
  {
    TempHome home;
    where = home.path();
    EXPECT_TRUE(fileExists(home.configDir()));
    EXPECT_TRUE(fileExists(home.cacheDir()));
    EXPECT_EQ(where.rfind(benchRoot() + "/", 0), 0u);

    mode_t old = ::umask(077);
    home.write(".vandu/api-key", "secret\n", 0644);
    ::umask(old);
    EXPECT_EQ(fileMode(home.path(".vandu/api-key")), 0644u);
    home.write(".vandu/api-key", "other", 0600);
    EXPECT_EQ(fileMode(home.path(".vandu/api-key")), 0600u);
    EXPECT_EQ(home.read(".vandu/api-key"), "other");

    // Even a folder the test locked up is removed.
    makeDirs(home.path("locked/inner"), 0755);
    ::chmod(home.path("locked").c_str(), 0);
  }
  EXPECT_FALSE(fileExists(where));
  EXPECT_THROW(readFile(where + "/.vandu/api-key"), std::runtime_error);
}

// The sanitizer settings of the test run reach every child, and a report in a child's stderr
// fails the test even when the exit code is the one the test expects.
TEST(Runner, PassesSanitizerSettingsOnAndFailsOnAReport) {
  ScopedEnv env;
  env.set("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0");
  env.unset("UBSAN_OPTIONS");
  env.unset("LSAN_OPTIONS");
  ASSERT_TRUE(detail::sanitizerRun());
  const std::string logs = detail::sanitizerLogDir();
  std::map<std::string, std::string> seen = envOf(runProgram("env", {}));
  EXPECT_EQ(seen["ASAN_OPTIONS"], "detect_leaks=1:abort_on_error=0:log_path=" + logs + "/asan");
  EXPECT_EQ(seen["UBSAN_OPTIONS"], "log_path=" + logs + "/ubsan");
  EXPECT_EQ(seen.count("LSAN_OPTIONS"), 0u);
  // A child under strace runs without leak detection.
  seen = envOf(runProgram("env", {}, {.leakDetection = false}));
  EXPECT_EQ(seen["ASAN_OPTIONS"], "detect_leaks=1:abort_on_error=0:detect_leaks=0:log_path=" + logs + "/asan");
  EXPECT_EQ(seen["LSAN_OPTIONS"], "detect_leaks=0");
  // A run that sets its own value keeps it.
  seen = envOf(runProgram("env", {}, {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}}));
  EXPECT_EQ(seen["ASAN_OPTIONS"], "detect_leaks=0");
  // So does a child started on a pseudo-terminal with an environment of its own.
  auto own = withBenchEnvironment({"HOME=/h", "UBSAN_OPTIONS=print_stacktrace=1"});
  EXPECT_THAT(own, ::testing::Contains("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=" + logs + "/asan"));
  EXPECT_THAT(own, ::testing::Contains("UBSAN_OPTIONS=print_stacktrace=1"));
  EXPECT_THAT(own, ::testing::Contains("HOME=/h"));

  // A report written through log_path by a grandchild whose stderr goes nowhere still reaches the
  // bench, which takes it (and fails the test with it after the test).
  detail::takeSanitizerLogs();
  RunResult r = runProgram("/bin/sh", {"-c", "sh -c 'echo \"==9==ERROR: AddressSanitizer: planted\" > \"${ASAN_OPTIONS##*log_path=}.9\"' 2>/dev/null"});
  EXPECT_EQ(r.exitCode, 0) << r;
  const std::string taken = detail::takeSanitizerLogs();
  EXPECT_THAT(taken, HasSubstr("--- asan.9 ---\n==9==ERROR: AddressSanitizer: planted"));
  EXPECT_EQ(detail::takeSanitizerLogs(), "");

  // The same with a real AddressSanitizer report of a grandchild.
  TempDir work("asan");
  writeFile(work.path("uaf.c"), "#include <stdlib.h>\nint main(void){char*p=malloc(4);free(p);return p[1];}\n");
  RunResult cc = runProgram("gcc", {"-fsanitize=address", "-g", "-o", work.path("uaf"), work.path("uaf.c")},
                            {.timeout = 2min});
  ASSERT_EQ(cc.exitCode, 0) << cc;
  r = runProgram("/bin/sh", {"-c", "\"$0\" 2>/dev/null; echo exit=$?", work.path("uaf")});
  EXPECT_EQ(r.out, "exit=1\n");
  EXPECT_THAT(detail::takeSanitizerLogs(), HasSubstr("ERROR: AddressSanitizer: heap-use-after-free"));

  EXPECT_NONFATAL_FAILURE(
      runProgram("/bin/sh", {"-c",
                             "echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1' >&2; "
                             "echo '    #0 0x1 in main a.cpp:3' >&2; "
                             "echo 'SUMMARY: AddressSanitizer: heap-use-after-free a.cpp:3 in main' >&2; exit 1"}),
      "heap-use-after-free on address");
  EXPECT_NONFATAL_FAILURE(runProgram("/bin/sh", {"-c", "echo 'x.cpp:9:5: runtime error: signed integer overflow' >&2"}),
                          "signed integer overflow");
  // Words alone are no report.
  RunResult quiet = runProgram("/bin/sh", {"-c", "echo 'the AddressSanitizer build is slower' >&2"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(detail::sanitizerReport("a\nb: runtime error: x\nSUMMARY: UndefinedBehaviorSanitizer: y\nafter\n"),
            "b: runtime error: x\nSUMMARY: UndefinedBehaviorSanitizer: y");
}

}  // namespace
}  // namespace vandu::bench
