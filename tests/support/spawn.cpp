// Child-process start-up for the test bench: fork+exec with a controlled environment, a new
// process group, pipes for the standard streams and, for sandboxed runs, joining the namespaces
// of a sandbox holder process before exec. Only async-signal-safe calls run after fork.
#include "support/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/slowdown.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench::detail {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What failed in the child before exec, sent back through the status pipe.
struct ChildFailure {
  int stage;
  int err;
};

enum Stage { kNetns = 1, kMntns, kView, kChdir, kStdin, kExec };

const char* stageName(int stage) {
  switch (stage) {
    case kNetns: return "join network namespace";
    case kMntns: return "join mount namespace";
    case kView: return "make the private /etc/caddy and program folders";
    case kChdir: return "change folder";
    case kStdin: return "open stdin";
    default: return "exec";
  }
}

[[noreturn]] void childFail(int statusFd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(statusFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

void closeFrom(int lowest, int keep) {
  // close_range is there on every kernel this runs on; the loop is the fallback.
  if (keep > lowest) {
    if (::syscall(SYS_close_range, lowest, keep - 1, 0) != 0) {
      for (int fd = lowest; fd < keep; ++fd) ::close(fd);
    }
  }
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = keep + 1; fd < max; ++fd) ::close(fd);
  }
}

}  // namespace

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string findExecutable(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : std::string_view(dir), name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

namespace {

constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// After each test, the reports that its children wrote into the log folder fail it. Registered
// when the bench's process start-up code is linked in; before the default printer, so the test's
// line already shows the failure.
class SanitizerLogListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { takeSanitizerLogs(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (std::string logs = takeSanitizerLogs(); !logs.empty()) {
      ADD_FAILURE() << "sanitizer report from a child process of this test:\n" << logs;
    }
  }
};

[[maybe_unused]] const bool kListenerInstalled = [] {
  if (!sanitizerRun()) return false;
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new SanitizerLogListener);  // owned by gtest from here on
  if (printer != nullptr) listeners.Append(printer);
  return true;
}();

// The folder of whiteouts that hide kHiddenPrograms in an overlay: one per test process, under the
// bench root (which sandboxes keep visible). "" when it cannot be made (not root).
const std::string& whiteoutDir() {
  static const std::string dir = []() -> std::string {
    if (::geteuid() != 0) return "";
    const std::string d = benchRoot() + "/hidden-programs";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return "";
    for (const char* name : kHiddenPrograms) {
      const std::string path = d + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;
      // An overlay's whiteout: a character device 0/0 hides the name in the layers below.
      if (::mknod(path.c_str(), S_IFCHR | 0000, ::makedev(0, 0)) != 0) return "";
    }
    return d;
  }();
  return dir;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Whether this process may make a mount namespace of its own, tried once in a short-lived child.
// Root in a container without the right to mount may not: its children then see the machine as
// it is, as the children of any other account do, rather than failing to start.
bool mountNamespacesWork() {
  static const bool works = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return works;
}

PreparedView prepareView(const std::string& etcCaddy, const std::string& root) {
  PreparedView view;
  if (::geteuid() != 0 || !mountNamespacesWork()) return view;
  view.active = true;
  if (!etcCaddy.empty() && isFolder(root + "/etc/caddy")) view.etcCaddy = etcCaddy;
  // The real folders that hold one of the programs (/sbin is /usr/sbin on most machines now); the
  // machine's programs are looked at for every child, so one installed mid-run is hidden too.
  std::vector<std::string> folders;
  for (const char* folder : kHiddenProgramFolders) {
    for (const char* name : kHiddenPrograms) {
      struct stat st {};
      if (::lstat(fmt::format("{}{}/{}", root, folder, name).c_str(), &st) != 0) continue;
      // Through /proc/PID/root the real path comes out as the child sees it.
      std::error_code ec;
      const std::string real = std::filesystem::canonical(root + folder, ec).string();
      if (!ec && std::find(folders.begin(), folders.end(), real) == folders.end()) folders.push_back(real);
    }
  }
  if (!folders.empty() && !whiteoutDir().empty()) {
    for (const auto& folder : folders) {
      view.overlays.emplace_back(folder, fmt::format("lowerdir={}:{}", whiteoutDir(), folder));
    }
  }
  return view;
}

int enterView(const PreparedView& view, bool ownNamespace) {
  if (!view.active) return 0;
  if (ownNamespace) {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    // Nothing mounted here may reach the namespace this one was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  }
  if (!view.etcCaddy.empty() && ::mount(view.etcCaddy.c_str(), "/etc/caddy", nullptr, MS_BIND, nullptr) != 0) {
    return errno;
  }
  for (const auto& [folder, options] : view.overlays) {
    if (::mount("vandu-bench-hidden", folder.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0) return errno;
  }
  return 0;
}

bool sanitizerRun() {
  for (const char* name : kSanitizerSettings) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

std::string sanitizerLogDir() {
  static const std::string dir = [] {
    std::string d = fmt::format("{}/sanitizer-logs/{}", VANDU_BUILD_DIR, ::getpid());
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    // Children that run as another user write here too.
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  // The folder goes when the process ends with no report left in it.
  static const bool cleanup = std::atexit([] { ::rmdir(sanitizerLogDir().c_str()); }) == 0;
  (void)cleanup;
  return dir;
}

std::string takeSanitizerLogs() {
  if (!sanitizerRun()) return "";
  std::string out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(sanitizerLogDir(), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out += fmt::format("--- {} ---\n{}", f.filename().string(), text.str());
    std::filesystem::remove(f, ec);
  }
  return out;
}

std::vector<std::string> benchEnvironment(bool leakDetection) {
  std::vector<std::string> out;
  out.push_back(fmt::format("VANDU_TEST_SLOWDOWN={}", runSlowdown()));
  if (!sanitizerRun()) return out;
  for (const char* name : kSanitizerSettings) {
    const char* own = std::getenv(name);
    std::string value = own != nullptr ? own : "";
    if (std::string_view(name) != "UBSAN_OPTIONS" && !leakDetection) value += (value.empty() ? "" : ":") + std::string("detect_leaks=0");
    // LeakSanitizer writes where AddressSanitizer does.
    if (std::string_view(name) != "LSAN_OPTIONS") {
      value += fmt::format("{}log_path={}/{}", value.empty() ? "" : ":", sanitizerLogDir(),
                           std::string_view(name) == "ASAN_OPTIONS" ? "asan" : "ubsan");
    }
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

std::vector<std::string> withBenchEnvironment(std::vector<std::string> env, bool leakDetection) {
  for (auto& setting : benchEnvironment(leakDetection)) {
    const std::string prefix = setting.substr(0, setting.find('=') + 1);
    bool given = false;
    for (const auto& e : env) given = given || e.rfind(prefix, 0) == 0;
    if (!given) env.push_back(std::move(setting));
  }
  return env;
}

std::string sanitizerReport(const std::string& err) {
  static constexpr std::string_view kStarts[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                 ": runtime error: ", "SUMMARY: UndefinedBehaviorSanitizer",
                                                 "SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer"};
  size_t start = std::string::npos;
  for (auto mark : kStarts) start = std::min(start, err.find(mark));
  if (start == std::string::npos) return "";
  start = err.rfind('\n', start);
  start = start == std::string::npos ? 0 : start + 1;
  size_t summary = err.find("SUMMARY: ", start);
  size_t end = summary == std::string::npos ? std::string::npos : err.find('\n', summary);
  return err.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Spawned spawn(const SpawnSpec& spec) {
  ignoreSigpipe();
  // Everything the child needs is prepared before fork.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = withBenchEnvironment(spec.env, spec.leakDetection);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe in = makePipe(), out = makePipe(), err = makePipe(), status = makePipe();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    int st = status.write.get();
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!spec.netns.empty()) {
      int fd = ::open(spec.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) childFail(st, kNetns);
    }
    if (!spec.mntns.empty()) {
      int fd = ::open(spec.mntns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) childFail(st, kMntns);
    }
    if (int e = enterView(spec.view); e != 0) {
      errno = e;
      childFail(st, kView);
    }
    if (::chdir(spec.cwd.c_str()) != 0) childFail(st, kChdir);
    switch (spec.stdinMode) {
      case StdinMode::Pipe:
        ::dup2(in.read.get(), 0);
        break;
      case StdinMode::DevNull: {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0) childFail(st, kStdin);
        if (fd != 0) {
          ::dup2(fd, 0);
          ::close(fd);
        }
        break;
      }
      case StdinMode::Closed:
        ::close(0);
        break;
    }
    ::dup2(out.write.get(), 1);
    ::dup2(err.write.get(), 2);
    closeFrom(3, st);
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    childFail(st, kExec);
  }
  ::setpgid(pid, pid);  // also here, so a kill of the group right away cannot miss it
  in.read.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    throw std::runtime_error(fmt::format("start {}: {}: {}", spec.program, stageName(failure.stage),
                                         std::strerror(failure.err)));
  }
  Spawned s;
  s.pid = pid;
  if (spec.stdinMode == StdinMode::Pipe) s.in = std::move(in.write);
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  return s;
}

}  // namespace vandu::bench::detail
