// `vandu browser ensure/start/stop/status` with the real Debian Chromium: what each prints on
// standard output and error in text and JSON form, the time-to-live in whole seconds, the
// idempotent start, a recorded browser that is gone, and no browser left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The skip checks and the expected output share this path, so the tests run only where the browser
// sits exactly here, and they fail if the program settles on another one.
constexpr const char* kSystemChromium = "/usr/bin/chromium";

// Processes whose command line names the folder.
bool processesUse(const std::string& dir) {
  // With -f the pattern is matched against whole command lines, and pgrep leaves itself out of the
  // result. The -- keeps a folder name from being read as an option. Exit code 0 means at least
  // one match, 1 means none.
  auto r = runProgram("pgrep", {"-f", "--", dir});
  return r.exitCode == 0;
}

// Gives a test a runner and the two paths that the browser commands use under its home. Cleaning
// up in the destructor means that a test which returns early from a failed ASSERT still stops its
// browser.
struct BrowserCmdBench {
  CliRunner cli;
  BrowserCmdBench() {
    // Exact comparisons of the output need it free of colour codes.
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(120);
    // These commands need no API key.
    cli.options().apiKey = std::nullopt;
    cli.options().unset.push_back("VANDU_API_KEY");
  }
  std::string profile() { return cli.home().path(".cache/vandu/browser/managed-profile"); }
  std::string stateFile() { return cli.home().path(".cache/vandu/browser/managed.json"); }
  ~BrowserCmdBench() {
    cli.run({"browser", "stop"});
    // Processes may outlive the stop command briefly, so they get up to five seconds. Searching by
    // profile folder also finds processes that the state file no longer records.
    bench::pollUntil([&] { return !processesUse(profile()); }, std::chrono::seconds(5), std::chrono::milliseconds(100));
    EXPECT_FALSE(processesUse(profile())) << "a managed chromium was left running";
  }
};

TEST(BrowserCommand, EnsureAndNothingRunning) {
  if (::access(kSystemChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  BrowserCmdBench b;
  auto r = b.cli.run({"browser", "ensure", "-q"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Quiet mode leaves the bare path on standard output and nothing on standard error.
  EXPECT_EQ(r.out, std::string(kSystemChromium) + "\n");
  EXPECT_EQ(r.err, "");

  r = b.cli.run({"browser", "ensure", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"path\": \"/usr/bin/chromium\"\n}\n");

  // Nothing recorded: stop and status succeed with their notes on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // The JSON form of status reports "nothing runs" on standard output and leaves standard error
  // empty, where the text form does the reverse.
  const std::vector<Case> cases = {
      {{"browser", "stop"}, "", "No managed browser was running\n"},
      {{"browser", "status"}, "", "No managed browser is running\n"},
      {{"browser", "status", "-o", "json"}, "{\n  \"running\": false\n}\n", ""},
  };
  for (const auto& c : cases) {
    r = b.cli.run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// Follows one browser from start to stop. The port, endpoint and pid learned early on are built
// into the exact texts expected later, so the steps depend on their order.
TEST(BrowserCommand, StartStatusStop) {
  if (::access(kSystemChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  BrowserCmdBench b;
  const int port = freeLoopbackPort();
  // A time-to-live of 0 does not mean already expired: the later status calls still find the
  // browser running, with 0 seconds remaining.
  auto r = b.cli.run({"browser", "start", "--port", std::to_string(port), "--ttl", "0"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // MatchesRegex must match the whole text, so this also proves that the endpoint line is all that
  // standard output holds.
  EXPECT_THAT(r.out, MatchesRegex("ws://127\\.0\\.0\\.1:" + std::to_string(port) + "/devtools/browser/[-0-9a-f]+\n"));
  EXPECT_THAT(r.err, HasSubstr("started managed chromium (pid "));
  const std::string endpoint = r.out.substr(0, r.out.size() - 1);

  // A second start shows the running browser, whatever port and time-to-live it asks for.
  r = b.cli.run({"browser", "start", "--port", std::to_string(port + 1), "--ttl", "90s", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto doc = nlohmann::json::parse(r.out);
  // The order is checked in the raw text because the parsed object sorts its keys. Position 4
  // follows the brace, the newline and two spaces of indent.
  EXPECT_EQ(r.out.find("\"pid\""), 4u);  // record order: pid first
  EXPECT_LT(r.out.find("\"ws_endpoint\""), r.out.find("\"ttl_seconds\""));
  EXPECT_LT(r.out.find("\"ttl_seconds\""), r.out.find("\"browser_bin\""));
  // The first start's values stand: port, not port + 1, and 0 seconds, not 90.
  EXPECT_EQ(doc["port"], port);
  EXPECT_EQ(doc["ws_endpoint"], endpoint);
  EXPECT_EQ(doc["ttl_seconds"], 0);
  EXPECT_EQ(doc["browser_bin"], kSystemChromium);
  const int pid = doc["pid"].get<int>();
  EXPECT_THAT(r.err, HasSubstr("already running (pid " + std::to_string(pid)));

  r = b.cli.run({"browser", "status"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Managed browser running\n  pid:         " + std::to_string(pid) + "\n  port:        " +
                       std::to_string(port) + "\n  endpoint:    " + endpoint + "\n  remaining:   0s\n");
  r = b.cli.run({"browser", "status", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"running\": true,\n  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " + std::to_string(port) +
                       ",\n  \"ws_endpoint\": \"" + endpoint + "\",\n  \"remaining_ttl_seconds\": 0\n}\n");

  r = b.cli.run({"browser", "stop"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Managed browser stopped\n");
  EXPECT_EQ(r.err, "stopped managed chromium (pid " + std::to_string(pid) + ")\n");
  EXPECT_FALSE(fileExists(b.stateFile()));
}

TEST(BrowserCommand, TimeToLiveInWholeSecondsAndAGoneBrowser) {
  if (::access(kSystemChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  BrowserCmdBench b;
  auto r = b.cli.run({"browser", "start", "--port", std::to_string(freeLoopbackPort()), "--ttl", "1500ms", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // 1500 ms is cut down to 1 s, not rounded up to 2, both in the printed record and in the state
  // file.
  EXPECT_EQ(nlohmann::json::parse(r.out)["ttl_seconds"], 1);
  EXPECT_THAT(readFile(b.stateFile()), HasSubstr("\"ttl_seconds\": 1\n"));
  r = b.cli.run({"browser", "stop"});
  ASSERT_EQ(r.exitCode, 0) << r;

  // A state whose browser is gone (a reaped child's pid): reported once with its values, then
  // deleted, so the next call reports only that nothing runs.
  pid_t gone = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (gone == 0) ::_exit(0);
  // Until it is waited for, an ended child stays as a zombie and its pid still looks alive to a
  // signal probe. Reaping it makes the pid really gone.
  int status = 0;
  ::waitpid(gone, &status, 0);
  // The record expired long ago (started at 1, plus 60 seconds), yet the remaining time is printed
  // as 0 and never as a negative number.
  writeFile(b.stateFile(),
            "{\"pid\": " + std::to_string(gone) +
                ", \"watchdog_pid\": 0, \"port\": 9333, \"ws_endpoint\": \"ws://127.0.0.1:9333/devtools/browser/x\", "
                "\"browser_bin\": \"/usr/bin/chromium\", \"user_data_dir\": \"" +
                b.cli.home().path("no-such-profile") + "\", \"started_at_unix\": 1, \"ttl_seconds\": 60}");
  r = b.cli.run({"browser", "status", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"running\": false,\n  \"pid\": " + std::to_string(gone) +
                       ",\n  \"port\": 9333,\n  \"ws_endpoint\": \"ws://127.0.0.1:9333/devtools/browser/x\",\n"
                       "  \"remaining_ttl_seconds\": 0\n}\n");
  // Status is not a pure read: finding the browser gone, it removes the record itself.
  EXPECT_FALSE(fileExists(b.stateFile()));
  r = b.cli.run({"browser", "status", "-o", "json"});
  EXPECT_EQ(r.out, "{\n  \"running\": false\n}\n");
}

}  // namespace
}  // namespace vandu::commands
