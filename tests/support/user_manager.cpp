// The user manager in a sandbox: the sandbox covers /run with a tmpfs, the manager's marks of a
// systemd-booted machine (/run/systemd/system) and its runtime folder are made there, and the
// manager is started inside with a clean environment.
#include "support/user_manager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/poll.hpp"

namespace vandu::bench {

namespace {

// Starts systemd's user manager inside a sandbox with a temporary home, waits until it answers,
// and stops it again in the destructor. The constructor prepares the runtime folder and home
// first, then spawns the manager in the sandbox's namespaces and polls it through systemctl().
// systemctl() runs with options(), which carries the same home and runtime folder, so both sides
// meet at the same place. unavailableReason() starts the shared manager as its last check, so a
// later shared() call gets the one already running.
constexpr const char* kRuntimeDir = "/run/user/0";

}  // namespace

UserManager::UserManager() : box_(Sandbox::Options{.keep = {}, .cover = {"/run"}}), home_() {
  std::filesystem::create_directories(box_.path("/run/systemd/system"));
  std::filesystem::create_directories(box_.path(kRuntimeDir));
  ::chmod(box_.path(kRuntimeDir).c_str(), 0700);
  // Writing an empty file creates the unit folder before the manager starts.
  home_.write(".config/systemd/user/.keep", "");
  detail::SpawnSpec spec;
  spec.program = "/bin/sh";
  // exec replaces the shell, so the SIGTERM sent to the spawned pid reaches systemd itself and not
  // a waiting sh.
  spec.argv = {"sh", "-c", "exec /lib/systemd/systemd --user --log-target=console >\"$HOME/.manager.log\" 2>&1"};
  spec.env = {"HOME=" + home_.path(), std::string("XDG_RUNTIME_DIR=") + kRuntimeDir,
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "USER=root",
              "LOGNAME=root", "SHELL=/bin/sh"};
  spec.cwd = home_.path();
  spec.netns = box_.netnsPath();
  spec.mntns = box_.mntnsPath();
  spec.stdinMode = detail::StdinMode::DevNull;
  manager_ = detail::spawn(spec);
  std::string state;
  const bool up = pollUntil(
      [&] {
        state = systemctl({"is-system-running"}).out;
        // The output ends in a newline, hence the prefix test. "degraded" means that a unit failed
        // while the manager is up, and systemctl exits nonzero for it, so the text decides and not
        // the exit code.
        return state.starts_with("running") || state.starts_with("degraded");
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  if (!up) throw std::runtime_error("systemd --user did not come up (" + state + "): " + log());
}

UserManager::~UserManager() {
  if (manager_.pid > 0) {
    ::kill(manager_.pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the manager still runs, and its pid once it has ended
    // and been reaped.
    const bool ended = pollUntil([&] { return ::waitpid(manager_.pid, &status, WNOHANG) == manager_.pid; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (!ended) {
      ::kill(-manager_.pid, SIGKILL);
      ::waitpid(manager_.pid, &status, 0);
    }
  }
}

UserManager& UserManager::shared() {
  // If the constructor throws, the static stays uninitialized and the next call starts over.
  static std::unique_ptr<UserManager> manager = std::make_unique<UserManager>();
  return *manager;
}

std::optional<std::string> UserManager::unavailableReason() {
  // The result is kept, failure included, so a start that failed is not repeated for later tests.
  // The exception's text becomes the reason for skipping.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (auto why = Sandbox::unavailableReason()) return "no sandbox: " + *why;
    if (::access("/lib/systemd/systemd", X_OK) != 0) return "/lib/systemd/systemd is not installed";
    if (::geteuid() != 0) return "needs root for /run/user/0";
    try {
      shared();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }();
  return reason;
}

RunOptions UserManager::options() const {
  RunOptions o;
  // This is a pointer to the member, so the options must not outlive this manager.
  o.inSandbox = &box_;
  o.home = home_.path();
  o.env["XDG_RUNTIME_DIR"] = kRuntimeDir;
  o.env["USER"] = "root";
  o.env["LOGNAME"] = "root";
  return o;
}

RunResult UserManager::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("systemctl", all, options());
}

std::string UserManager::log() const {
  std::error_code ec;
  const std::string path = home_.path(".manager.log");
  // The constructor calls log() while building its failure message, so a log not yet written gives
  // "" where readFile would throw.
  return std::filesystem::exists(path, ec) ? readFile(path) : "";
}

}  // namespace vandu::bench
