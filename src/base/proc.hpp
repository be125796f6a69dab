// Child processes: a program started with an argument list (posix_spawn, never through a
// shell), its output captured, an optional time limit that kills its whole process group.
//
//   auto r = base::run({"git", "rev-parse", "HEAD"});
//   if (r.ok()) status = r.out;
//
//   // A shell snippet: outside input goes in as "$1", "$2" … or in the environment, never
//   // into the script text.
//   auto r = base::runBash(R"(grep -c -- "$1" "$HOME/log")", {pattern});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

  // The child is killed (SIGKILL) as soon as this process ends, however it ends, SIGKILL
  // included (the parent-death signal). Strictly it is the thread that started the child whose
  // end counts: start such a child from a thread that outlives it (the main thread).
  bool dieWithParent = false;

  // Called in the calling thread with each piece of captured output as it arrives (`fromErr`:
  // from standard error), for a caller that shows it while the child runs; the pieces go into
  // the result too.
  std::function<void(bool fromErr, std::string_view piece)> onOutput;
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

// Failure policies for callers that do not inspect every field of a RunResult. Each runs argv
// like run() with `opts`; they differ only in what a failure (a child that cannot be started, a
// non-zero exit, a signal, a time-out) becomes.

// Ignore failure: the result when the child ran (whatever its exit), nothing when it could not
// be started. Never throws.
std::optional<RunResult> runIgnoringFailure(const std::vector<std::string>& argv, const RunOptions& opts = {});

// True when exit 0: false when the child failed or could not be started. Never throws.
bool runSucceeds(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Success or the failure in words: `failure` is "" when the child exited 0, else how it ended
// (statusText(), "exit status 1") or the start error; `output` is what it wrote to standard
// output (with combineOutput: both streams), "" when it could not be started. Never throws.
struct RunOutcome {
  bool ok = false;
  bool started = false;
  std::string failure;
  std::string output;
};
RunOutcome runOutcome(const std::vector<std::string>& argv, const RunOptions& opts = {});

// What to show either way: `out` is the trimmed output (both streams by default), or the start
// error when the child could not be started; `ok` is true when it exited 0. Never throws.
struct RunReport {
  bool ok = false;
  std::string out;
};
RunReport runReport(const std::vector<std::string>& argv, const RunOptions& opts = combinedOutput());

// Output or the failure as an error: the result when the child exited 0; otherwise throws
// vandu::Error "<how it ended>: <trimmed output>" ("exit status 2: no such session"), without
// the ": …" when there was no output. A child that cannot be started throws as run() does.
RunResult runChecked(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Options whose captured streams are sent to /dev/null instead (a combined stream stays captured):
// for a child whose output nobody reads.
RunOptions discardingOutput(RunOptions opts = {});

// A process started and not waited for (a browser, a watcher, a notifier that must outlive this
// run), with stdin on /dev/null, signal mask and dispositions reset.
struct SpawnSpec {
  std::vector<std::string> argv{};  // argv[0] is the program's path (looked up in PATH with searchPath)
  bool searchPath = false;
  bool newSession = false;        // setsid: leads its own session and process group
  bool newProcessGroup = false;   // a process group of its own in this session
  int outFd = -1;                 // standard output and error; -1: /dev/null
  std::vector<std::pair<int, int>> fds{};  // (fd here, fd number in the child)
  // Variables set (or replaced) in the child's environment, "NAME=value" each.
  std::vector<std::string> setEnv{};
};

// Starts the process and returns its id; throws vandu::Error "fork/exec <argv[0]>: <reason>".
pid_t spawnProcess(const SpawnSpec& spec);

// Waits for the process on a detached thread, so it never lingers as a zombie while the tool runs.
void reapInBackground(pid_t pid);

// The program `name` would start as: a name with a "/" as it is, otherwise the first executable
// file of that name in PATH (empty and relative entries skipped). Throws vandu::Error
// `exec: "<name>": executable file not found in $PATH`.
std::string lookPath(const std::string& name);
// Whether lookPath finds `name`.
bool onPath(const std::string& name);

// The absolute path of the running executable (/proc/self/exe). Throws vandu::Error
// "readlink /proc/self/exe: <reason>".
std::string selfExecutable();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is not open, so that no
// file or socket opened later takes its number: a prompt would read from it, or messages meant for
// the terminal would be written into it. Called first thing in main.
void reserveStandardDescriptors();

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
