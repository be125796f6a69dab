// Child processes: a program started with an argument list (posix_spawn, never through a
// shell), its output captured, an optional time limit that kills its whole process group.
//
//   auto r = base::run({"systemctl", "--user", "is-active", "openclaw-gateway.service"});
//   if (r.ok()) status = r.out;
//
//   // A shell snippet: outside input goes in as "$1", "$2" … or in the environment, never
//   // into the script text.
//   auto r = base::runBash(R"(grep -c -- "$1" "$HOME/log")", {pattern});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandu::base {

// Where a standard stream of the child goes.
enum class Stdio {
  Capture,  // into RunResult::out / err
  Inherit,  // the parent's own stream
  Null,     // /dev/null
};

struct RunOptions {
  // Environment changes on top of the parent's environment: each pair sets a variable
  // (replacing an existing one); `unsetEnv` removes variables; `clearEnv` starts from nothing.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;

  std::string dir;  // working folder of the child; empty: the parent's

  // Text written to the child's standard input, which is then closed. Without it standard
  // input is /dev/null, or the parent's with `inheritStdin`.
  std::optional<std::string> input;
  bool inheritStdin = false;

  Stdio out = Stdio::Capture;
  Stdio err = Stdio::Capture;
  bool combineOutput = false;  // standard error goes where standard output goes (into `out`)

  // Time limit; zero means none. When it passes, the child's whole process group is killed
  // (SIGKILL). A child with a time limit runs in a process group of its own, so it cannot read
  // from the terminal.
  std::chrono::milliseconds timeout{0};
};

// Options of a child whose standard error joins its standard output.
inline RunOptions combinedOutput() {
  RunOptions o;
  o.combineOutput = true;
  return o;
}

struct RunResult {
  int exitCode = -1;     // the exit status; -1 when the child was ended by a signal
  bool signaled = false; // ended by a signal (also after a time-out)
  int signal = 0;        // that signal
  bool timedOut = false; // killed because the time limit passed
  std::string out;       // captured standard output (with combineOutput: both streams)
  std::string err;       // captured standard error

  bool ok() const { return exitCode == 0 && !signaled && !timedOut; }
  // How the child ended, as Go words it: "exit status 2", "signal: killed"; "" when ok().
  std::string statusText() const;
};

// Runs argv[0] (looked up in the parent's PATH unless it contains a "/") with argv[1..] and
// waits for it. A child that exits non-zero is a normal result, not an exception. Throws
// vandu::Error only when the child cannot be started:
//   exec: "<name>": executable file not found in $PATH
//   fork/exec <path>: <reason>
//   chdir <dir>: <reason>
// Output that the child's background processes keep writing after it has exited is read for
// half a second more and then left.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The program `name` would start as: a name with a "/" as it is, otherwise the first executable
// file of that name in PATH (empty and relative entries skipped). Throws vandu::Error
// `exec: "<name>": executable file not found in $PATH`.
std::string lookPath(const std::string& name);
// Whether lookPath finds `name`.
bool onPath(const std::string& name);

// The absolute path of the running executable (/proc/self/exe). Throws vandu::Error
// "readlink /proc/self/exe: <reason>".
std::string selfExecutable();

// Runs `bash -c script` with `args` as the positional parameters "$1", "$2" … ("$0" is "bash").
RunResult runBash(const std::string& script, const std::vector<std::string>& args = {},
                  const RunOptions& opts = {});

// The last `n` lines of `text` (trailing line breaks ignored), joined by "\n"; for attaching the
// end of a program's output to an error.
std::string lastLines(std::string_view text, std::size_t n);

struct ShellResult {
  bool ok = false;
  std::string output;  // standard output and error together
  std::string error;   // how it failed ("exit status 1"), empty when ok
};
// `bash -c text` with standard output and error together; a non-zero exit is a failure, and a
// failure to start is one too (never throws). Only fixed texts or quoted values go into `text`.
ShellResult runShell(const std::string& text);

}  // namespace vandu::base
