// Internal to the test bench: starts a child process with fork+exec, optionally inside the
// namespaces of another process, with its standard streams on pipes. run.cpp and sandbox.cpp
// build on it; tests use runProgram() instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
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

// What a child of the bench sees of the machine's own files that vandu finds at fixed places. It
// gets a mount namespace of its own (made after joining a sandbox's, when it runs in one) where
//   /etc/caddy  is a folder of the test's own, bound over the machine's: Caddy's system folder,
//               where vandu finds the Caddyfile when the home has none and keeps its lock, so the
//               machine's Caddyfile never decides a test and nothing is written next to it;
//   ufw         is gone from the standard program folders (kHiddenProgramFolders), where vandu
//               looks for the host firewall before its PATH, through an overlay with a whiteout:
//               a test's fake ufw first on PATH, or none, is what it finds, whatever the machine
//               has installed.
// Made before fork (prepareView) and entered in the child with system calls only (enterView). A
// sandbox has this view in its own namespace (support/sandbox.hpp), which its runs share.
// Mounts need root: for another account the view is not made, and the child sees the machine as
// it is (where it cannot write /etc/caddy). The machine's own mounts and files never change.
inline constexpr const char* kHiddenProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                        "/usr/bin",        "/sbin",           "/bin"};
inline constexpr const char* kHiddenPrograms[] = {"ufw"};

struct PreparedView {
  bool active = false;                                      // false: the child keeps the machine's view
  std::string etcCaddy;                                     // bound over /etc/caddy ("": left alone)
  std::vector<std::pair<std::string, std::string>> overlays;  // (folder, overlay options) hiding programs
};

// The view for a child whose /etc/caddy is `etcCaddy` (an existing folder): it is bound there
// when the machine has an /etc/caddy folder to bind over (where it has none, vandu finds none).
// `root` is where the test process sees the child's files: "" for the machine's, a sandbox
// holder's "/proc/PID/root" for a child that joins that sandbox.
PreparedView prepareView(const std::string& etcCaddy, const std::string& root = "");

// Whether this process may make a mount namespace of its own (tried once). Without it (root in a
// container without the right to mount), prepareView gives no view and children see the machine.
bool mountNamespacesWork();

// In the child, after fork: enters `view`, in a mount namespace of its own (or, with
// ownNamespace false, in the one the process is in: a sandbox's, made once for all its runs).
// Only system calls, no allocation. Returns 0, or the errno of the step that failed.
int enterView(const PreparedView& view, bool ownNamespace = true);

struct SpawnSpec {
  std::string program;            // absolute path of the executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  std::string cwd;                // working folder (required)
  std::string netns;              // when set: join this network namespace (/proc/PID/ns/net)
  std::string mntns;              // when set: join this mount namespace (/proc/PID/ns/mnt)
  StdinMode stdinMode = StdinMode::Pipe;
  bool leakDetection = true;      // false: the sanitizer settings get detect_leaks=0
  PreparedView view{};            // the child's own view of the machine's files (inactive: none)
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

// What the bench passes on purpose to every child whose environment does not set it itself,
// besides what RunOptions asks for:
//   VANDU_TEST_SLOWDOWN                  this run's slowdown factor (support/slowdown.hpp's
//                                        runSlowdown), so scripts and JavaScript suites scale
//                                        their waits too (adding the load per core of their own
//                                        moment, support/bench.cjs)
//   ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS
//                                        in a sanitizer run (`make test-sanitize`: any of them is
//                                        set for the test process), this process's settings plus a
//                                        log_path into sanitizerLogDir(), so a report reaches the
//                                        bench also from a grandchild whose stderr is shrunk or
//                                        dropped; with leakDetection false also detect_leaks=0
//                                        (LeakSanitizer cannot work under strace/ptrace)
std::vector<std::string> benchEnvironment(bool leakDetection = true);

// Adds benchEnvironment() to `env` ("NAME=value" entries), keeping what `env` sets itself. For
// tests that start a child on their own (a pseudo-terminal through forkpty) rather than through
// runProgram.
std::vector<std::string> withBenchEnvironment(std::vector<std::string> env, bool leakDetection = true);

// True when this test process runs in sanitizer mode (see above).
bool sanitizerRun();

// The folder the children of this test process write sanitizer reports to: one per test process,
// under the build folder (outside /tmp, which sandboxed children see privately). After each test
// the bench reads and removes what is there and fails the test with it.
std::string sanitizerLogDir();

// The reports written there since the last call (each headed by its file's name), removing them;
// "" when there are none.
std::string takeSanitizerLogs();

// The first sanitizer report found in a child's stderr ("" when there is none): from the
// report's first line ("==PID==ERROR: AddressSanitizer: …", "…: runtime error: …") through its
// "SUMMARY:" line.
std::string sanitizerReport(const std::string& err);

// Ignores SIGPIPE in this process once, so writing to a child that has gone away gives EPIPE.
void ignoreSigpipe();

}  // namespace vandu::bench::detail
