// Internal to the test bench: starts a child process with fork+exec, optionally inside the
// namespaces of another process, with its standard streams on pipes. run.cpp and sandbox.cpp
// build on it; tests use runProgram() instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vandu::bench::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

enum class StdinMode { Pipe, DevNull, Closed };

struct SpawnSpec {
  std::string program;            // absolute path of the executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  std::string cwd;                // working folder (required)
  std::string netns;              // when set: join this network namespace (/proc/PID/ns/net)
  std::string mntns;              // when set: join this mount namespace (/proc/PID/ns/mnt)
  StdinMode stdinMode = StdinMode::Pipe;
};

struct Spawned {
  pid_t pid = -1;  // also the id of its own new process group
  Fd in;           // write end of its stdin (when StdinMode::Pipe)
  Fd out;          // read end of its stdout
  Fd err;          // read end of its stderr
};

// Starts the child. Throws std::runtime_error when the program cannot be started (joining a
// namespace, changing folder or exec failed), after reaping the child.
Spawned spawn(const SpawnSpec& spec);

// Finds `name` in the colon-separated `path` the way execvp does; names with a slash are
// returned unchanged. Returns "" when not found.
std::string findExecutable(const std::string& name, const std::string& path);

// The sanitizer settings of this process ("ASAN_OPTIONS=…", "UBSAN_OPTIONS=…", "LSAN_OPTIONS=…"
// as set), which spawn() passes on to every child whose environment does not set them itself: the
// programs under test report with the settings the test run was given.
std::vector<std::string> sanitizerEnvironment();

// The first sanitizer report found in a child's stderr ("" when there is none): from the
// report's first line ("==PID==ERROR: AddressSanitizer: …", "…: runtime error: …") through its
// "SUMMARY:" line.
std::string sanitizerReport(const std::string& err);

// Ignores SIGPIPE in this process once, so writing to a child that has gone away gives EPIPE.
void ignoreSigpipe();

}  // namespace vandu::bench::detail
