// The long-lived sandbox: a holder process (sandbox.sh --hold) owns the private mount and
// network namespaces; runs join them with setns before exec, and the test process reaches files
// inside through /proc/PID/root and sockets inside from a thread that joined the network.
#include "support/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/slowdown.hpp"
#include "support/openclaw_install.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until `want` is seen (with an empty `want`: until the pipe closes), the pipe
// closes, or the time is up.
std::string readUntil(int fd, std::string_view want, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + scaled(limit);
  while (want.empty() || got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool sameNamespace(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string sandboxScript() { return std::string(VANDU_SOURCE_DIR) + "/tests/support/sandbox.sh"; }

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(Options options) : etcCaddy_("etc-caddy") {
  ::chmod(etcCaddy_.path().c_str(), 0755);
  std::vector<std::string> keep = {benchRoot(), VANDU_SOURCE_DIR,
                                   std::filesystem::path(VANDU_BIN).parent_path().string(),
                                   std::filesystem::current_path().string()};
  // The shared test cache (Node 22, OpenClaw, npm packages) when it lies under /tmp: without it,
  // every Node test inside would fail to start its Node, or find another.
  if (const std::string cache = testCacheDir(); cache.rfind("/tmp/", 0) == 0) {
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    keep.push_back(cache);
  }
  keep.insert(keep.end(), options.keep.begin(), options.keep.end());

  detail::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", sandboxScript(), "--hold"};
  for (const auto& k : keep) {
    spec.argv.push_back("--keep");
    spec.argv.push_back(k);
  }
  for (const auto& c : options.cover) {
    spec.argv.push_back("--cover");
    spec.argv.push_back(c);
  }
  spec.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  spec.cwd = "/";
  spec.stdinMode = detail::StdinMode::Pipe;
  holder_ = detail::spawn(spec);

  std::string said = readUntil(holder_.out.get(), "ready\n", std::chrono::seconds(10));
  if (said.find("ready\n") == std::string::npos) {
    ::kill(holder_.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder_.pid, &status, 0);
    std::string why = readUntil(holder_.err.get(), "", std::chrono::milliseconds(500));
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    holder_ = detail::Spawned{};
    throw std::runtime_error(fmt::format("sandbox set-up failed: {}", why.empty() ? "no reason given" : why));
  }
  // Tests write to fixed /tmp paths inside; make sure that /tmp really is the private tmpfs.
  struct statfs fs {};
  if (::statfs(path("/tmp").c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    holder_.in.reset();
    ::kill(holder_.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder_.pid, &status, 0);
    holder_ = detail::Spawned{};
    throw std::runtime_error("sandbox set-up failed: /tmp inside is not a private tmpfs");
  }
  // The private /etc/caddy and the hidden ufw go into the sandbox's own namespace, once: a child
  // joins it and mounts there.
  const detail::PreparedView view = detail::prepareView(etcCaddy_.path(), fmt::format("/proc/{}/root", holder_.pid));
  const std::string mntns = mntnsPath();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(mntns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) ::_exit(1);
    ::_exit(detail::enterView(view, false) == 0 ? 0 : 2);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    holder_.in.reset();
    ::kill(holder_.pid, SIGKILL);
    ::waitpid(holder_.pid, &status, 0);
    holder_ = detail::Spawned{};
    throw std::runtime_error("sandbox set-up failed: could not make its private /etc/caddy and program folders");
  }
}

Sandbox::~Sandbox() {
  if (holder_.pid <= 0) return;
  // Whatever a test started inside (a server on a fixed port, say) must not outlive it.
  struct stat own {};
  if (::stat(netnsPath().c_str(), &own) == 0) {
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == holder_.pid) continue;
        if (sameNamespace(own, fmt::format("/proc/{}/ns/net", pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
      ::closedir(d);
    }
  }
  holder_.in.reset();  // the holder waits for end of input
  auto deadline = Clock::now() + scaled(std::chrono::seconds(2));
  int status = 0;
  while (::waitpid(holder_.pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(holder_.pid, SIGKILL);
      ::waitpid(holder_.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> Sandbox::unavailableReason() {
  static std::optional<std::string> reason;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      Sandbox probe;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  });
  return reason;
}

std::string Sandbox::path(std::string_view insidePath) const {
  return fmt::format("/proc/{}/root{}{}", holder_.pid, insidePath.starts_with('/') ? "" : "/", insidePath);
}

std::string Sandbox::netnsPath() const { return fmt::format("/proc/{}/ns/net", holder_.pid); }

std::string Sandbox::mntnsPath() const { return fmt::format("/proc/{}/ns/mnt", holder_.pid); }

void Sandbox::inNetwork(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  const std::string ns = netnsPath();
  // A network namespace is joined per thread, so a fresh thread keeps the caller's untouched.
  std::thread t([&] {
    try {
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(fmt::format("join sandbox network {}: {}", ns, std::strerror(err)));
      }
      ::close(fd);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vandu::bench
