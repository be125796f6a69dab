// Running programs from tests: runProgram() starts any program with a controlled environment and
// collects exit code, stdout and stderr; runVandu() and CliRunner run the built `vandu` the same
// way with a temporary HOME, the fake bin folder first on PATH and the fake API's address.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_bin.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

class FakeAPI;
class Sandbox;

// How to run a program. The child starts from a minimal environment, never the test's own:
//   PATH   = pathFirst folders, then systemPath
//   HOME   = home, XDG_CONFIG_HOME = home/.config, XDG_CACHE_HOME = home/.cache; without a home
//            (and no HOME in `env` or `unset`) a fresh TempHome of this one run, so a program
//            that falls back on the account's home (npm's ~/.npm, Caddy's and Chromium's XDG
//            folders) never writes into the runner's own
//   TZ     = tz, LANG = C.UTF-8
//   VANDU_API_URL / VANDU_API_KEY = apiUrl / apiKey when given
// then `env` is applied on top (it may override any of the above) and the names in `unset` are
// removed. The bench adds VANDU_TEST_SLOWDOWN and, in a sanitizer run, the sanitizer settings
// (support/spawn.hpp, benchEnvironment) unless `env` sets them.
//
// As root the child also sees a private /etc/caddy (etcCaddy) and none of the machine's ufw
// (support/spawn.hpp, PreparedView).
struct RunOptions {
  std::string home{};
  std::vector<std::string> pathFirst{};
  std::string systemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string tz = "UTC";
  std::optional<std::string> apiUrl{};
  std::optional<std::string> apiKey{};
  std::map<std::string, std::string> env{};
  std::vector<std::string> unset{};
  // The folder the child sees as /etc/caddy (where vandu finds the system Caddyfile); an empty
  // folder of this one run when not given. The machine's /etc/caddy is never seen. In a sandbox
  // the sandbox's own is seen instead (Sandbox::etcCaddy).
  std::string etcCaddy{};

  // Text for stdin; without it stdin is /dev/null (or, with closeStdin, not open at all).
  std::optional<std::string> input{};
  bool closeStdin = false;

  // After this long (times the slowdown factor when the run starts, support/slowdown.hpp) the
  // whole process group is killed with SIGKILL and timedOut is set.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // In a sanitizer run, false runs the child with LeakSanitizer off (for a child under strace,
  // where it cannot work); see benchEnvironment in support/spawn.hpp.
  bool leakDetection = true;
  // Working folder; the test's own when empty.
  std::string cwd{};

  // Run in a fresh sandbox of its own: private /tmp, private network with loopback only. A
  // FakeAPI on the machine's loopback is out of reach from there; to use one, make a Sandbox and
  // FakeAPI({.sandbox = &box}) and run with inSandbox.
  bool sandbox = false;
  // Or run inside this long-lived sandbox (shares its /tmp and loopback with other runs).
  const Sandbox* inSandbox = nullptr;
};

struct RunResult {
  int exitCode = -1;      // the exit status; -1 when the process died of a signal
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // killed because the time limit passed
  std::string out{};        // everything written to stdout
  std::string err{};        // everything written to stderr

  // stdout parsed as JSON; throws std::runtime_error showing the text when it is not JSON.
  nlohmann::json json() const;
  // A readable summary (exit code, stdout, stderr) for failure messages.
  std::string describe() const;
};

// Lets `EXPECT_EQ(r.exitCode, 0) << r;` print the whole result.
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// Runs `program` (an absolute path, or a name looked up on the child's PATH) with `args`, waits
// for it and returns what it did. Reads stdout and stderr together, so a child that fills one
// pipe while the other is read cannot block. Throws std::runtime_error when the program cannot
// be started at all.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs the built `vandu` (VANDU_BIN); without options.home in a fresh TempHome of this one call.
RunResult runVandu(const std::vector<std::string>& args, RunOptions options = {});

// The usual way to run command tests: owns a TempHome and a FakeBin, points VANDU_API_URL and
// VANDU_API_KEY at a FakeAPI when given, and keeps RunOptions that every run starts from.
//
//   FakeAPI api;
//   CliRunner cli(api);
//   auto r = cli.run({"instance", "list"});
//   auto r2 = cli.run({"instance", "stop", "box"}, [](RunOptions& o) { o.input = "y\n"; });
class CliRunner {
 public:
  CliRunner();
  explicit CliRunner(const FakeAPI& api, std::string apiKey = "test-key");

  TempHome& home() { return home_; }
  FakeBin& bin() { return bin_; }
  // The runs' /etc/caddy (RunOptions::etcCaddy), shared by every run of this runner and empty at
  // first: write "Caddyfile" here to give vandu a system Caddyfile (runs in a sandbox see the
  // sandbox's, Sandbox::etcCaddy).
  std::string etcCaddy() const { return etcCaddy_.path(); }
  // The options each run starts from (env, timeout, sandbox …); change them freely.
  RunOptions& options() { return options_; }
  // The program to run: VANDU_BIN unless changed (the bench's own tests run other programs).
  void setProgram(std::string program) { program_ = std::move(program); }

  RunResult run(const std::vector<std::string>& args) const;
  // Runs with a copy of options() changed by `tweak` for this one call.
  RunResult run(const std::vector<std::string>& args, const std::function<void(RunOptions&)>& tweak) const;
  // Runs with `input` on stdin.
  RunResult runWithInput(const std::vector<std::string>& args, std::string input) const;

 private:
  TempHome home_;
  FakeBin bin_;
  TempDir etcCaddy_;
  RunOptions options_;
  std::string program_{};
};

// The environment entries ("NAME=value") `env` plus what the bench passes to every child (the
// slowdown factor; in a sanitizer run the sanitizer settings with the bench's log_path), for a
// test that starts a child itself, e.g. on a pseudo-terminal with forkpty.
std::vector<std::string> withBenchEnvironment(std::vector<std::string> env, bool leakDetection = true);

// Why strace cannot trace a child here ("" when it can): not installed, or ptrace not allowed.
std::string straceUnavailable();

// Debian's caddy checking a Caddyfile (`caddy validate --adapter caddyfile --config <path>`) with
// a home of its own: Caddy's certificate library makes "~/.step" in the home it runs with, the
// account's own when HOME is not set.
RunResult caddyValidateFile(const std::string& caddyfile);

// Whether a process of this machine has `text` in its command line (`pgrep -f`): a browser or
// helper that still runs in a test's folder.
bool anyProcessMentions(const std::string& text);

// A program run to its end with standard input, output and error on a pseudo-terminal.
struct TerminalRun {
  std::string screen;  // everything it showed (the terminal turns each line break into CR LF)
  int exitCode = -1;   // -1 when it ended by a signal or could not start
};
// Runs argv[0] (a path) with exactly `env` and the bench's settings (withBenchEnvironment), with
// an empty /etc/caddy and no machine ufw as runProgram's children, in `dir` when given, reading its terminal until the program and the terminal are gone or `limit`
// (scaled by the slowdown factor) has passed.
TerminalRun runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::seconds limit, const std::string& dir = "");

}  // namespace vandu::bench
