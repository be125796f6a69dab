// Shared bench of the host tests: a temporary home with fake programs first on PATH, a clock
// that does not sleep, the real `caddy validate`, and a private /etc/caddy (a mount namespace
// with a tmpfs there) so the machine's own Caddyfile never decides which file the code finds.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/bench.hpp"
#include "support/in_child.hpp"
#include "support/scoped_env.hpp"

namespace vandu::host::testing {

using namespace vandu::bench;

// HOME in a temporary folder and the fake bin folder first on PATH, for in-process calls.
struct HostEnv {
  UserEnv user;
  FakeBin bin;
  std::vector<std::chrono::milliseconds> slept;
  HostEnv() {
    const char* path = std::getenv("PATH");
    user.env.set("PATH", bin.dir() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  const std::string& home() const { return user.home.path(); }
  std::string path(const std::string& rel) const { return user.home.path(rel); }
  // A clock whose sleeps only record their length.
  base::Clock clock() {
    base::Clock c = base::Clock::real();
    c.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    return c;
  }
};

// Runs `caddy validate` on a Caddyfile text; (valid, output).
inline std::pair<bool, std::string> caddyValidate(const std::string& content) {
  TempDir dir("caddy");
  writeFile(dir.path("Caddyfile"), content);
  RunOptions o;
  o.home = dir.path();
  RunResult r = runProgram("caddy", {"validate", "--adapter", "caddyfile", "--config", dir.path("Caddyfile")}, o);
  return {r.exitCode == 0, r.out + r.err};
}

// Why /etc/caddy cannot be made private here, or nothing when it can.
inline std::optional<std::string> privateEtcCaddyUnavailable() {
  if (::geteuid() != 0) return "needs root for a mount namespace";
  if (::access("/etc/caddy", F_OK) != 0) return "/etc/caddy does not exist on this machine (install caddy)";
  return std::nullopt;
}

// Runs `fn` in a forked child with a mount namespace of its own, in which `mounts` first makes
// its mounts (they vanish with the child; the machine's never change), and returns the text fn
// gave. Throws std::runtime_error when the child fails (`mounts` or fn throwing included).
inline std::string inPrivateMounts(const std::function<void()>& mounts, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    auto fail = [&](const std::string& what) {
      std::string msg = "\x01" + what;
      (void)!::write(fds[1], msg.data(), msg.size());
      ::_exit(2);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    std::string out;
    try {
      mounts();
      out = fn();
    } catch (const std::exception& e) {
      fail(e.what());
    }
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (!got.empty() && got[0] == '\x01')) {
    throw std::runtime_error("private mounts child failed: " + (got.empty() ? std::string("?") : got.substr(1)));
  }
  return got;
}

// Runs `fn` in a forked child whose mount namespace has an empty tmpfs on /etc/caddy, holding
// `systemCaddyfile` as /etc/caddy/Caddyfile when given (the folder then made read-only with
// `readOnly`, as it is for a user who is not root), and returns the text fn gave. The
// machine's /etc/caddy is never touched. Throws std::runtime_error when the child fails.
inline std::string inPrivateEtcCaddy(const std::optional<std::string>& systemCaddyfile,
                                     const std::function<std::string()>& fn, bool readOnly = false) {
  return inPrivateMounts(
      [&] {
        if (::mount("private-etc-caddy", "/etc/caddy", "tmpfs", 0, "mode=0755") != 0) {
          throw std::runtime_error("mount tmpfs on /etc/caddy");
        }
        if (systemCaddyfile) writeFile("/etc/caddy/Caddyfile", *systemCaddyfile, 0644);
        if (readOnly && ::mount(nullptr, "/etc/caddy", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          throw std::runtime_error("remount /etc/caddy read-only");
        }
      },
      fn);
}

// Runs `fn` in a forked child as the account `uid` (its group too, and no other), in a mount
// namespace of its own where /etc/caddy is an empty tmpfs of root's with mode `etcCaddyMode`,
// holding `systemCaddyfile` as /etc/caddy/Caddyfile (root's, 0644) when given, and returns fn's
// text (bench::inChild: "(threw) …" when fn threw, or why the child could not be made). So that the
// account may use the bench, the folders `accountFolders` (a home, an event-log folder) become
// its own first, and the bench's root and the folder of `bin`'s fake programs let others pass
// through; nothing outside the bench's temporary folders changes, and the machine's /etc/caddy is
// never seen. With `etcCaddyGroup`, /etc/caddy belongs to that group and the account is a member
// of it besides its own (a supplementary group).
inline std::string asAccountWithPrivateEtcCaddy(uid_t uid, const std::vector<std::string>& accountFolders,
                                                const FakeBin& bin, mode_t etcCaddyMode,
                                                const std::optional<std::string>& systemCaddyfile,
                                                const std::function<std::string()>& fn,
                                                std::optional<gid_t> etcCaddyGroup = std::nullopt) {
  for (const std::string& folder : {benchRoot(), std::filesystem::path(bin.dir()).parent_path().string()}) {
    if (::chmod(folder.c_str(), 0711) != 0) throw std::runtime_error("chmod " + folder);
  }
  for (const std::string& folder : accountFolders) {
    bool owned = ::lchown(folder.c_str(), uid, uid) == 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      owned = owned && ::lchown(e.path().c_str(), uid, uid) == 0;
    }
    if (!owned) throw std::runtime_error("chown " + folder);
  }
  return bench::inChild(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return "(no mount namespace of its own)";
        }
        char options[64];
        std::snprintf(options, sizeof options, "mode=%o,gid=%u", static_cast<unsigned>(etcCaddyMode),
                      static_cast<unsigned>(etcCaddyGroup.value_or(0)));
        if (::mount("private-etc-caddy", "/etc/caddy", "tmpfs", 0, options) != 0) return "(tmpfs on /etc/caddy)";
        if (systemCaddyfile) writeFile("/etc/caddy/Caddyfile", *systemCaddyfile, 0644);
        const gid_t member = etcCaddyGroup.value_or(0);
        if (::setgroups(etcCaddyGroup ? 1 : 0, &member) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
          return "(could not become the account)";
        }
        return "";
      },
      fn);
}

}  // namespace vandu::host::testing

#define VANDU_REQUIRE_PRIVATE_ETC_CADDY()                                                        \
  do {                                                                                           \
    if (auto why_ = ::vandu::host::testing::privateEtcCaddyUnavailable()) GTEST_SKIP() << *why_; \
  } while (0)
