#include "host/tcp_ports.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::host {

namespace {

// The state column's value for a listening socket (TCP_LISTEN).
constexpr std::string_view kListenState = "0A";

bool parseNumber(std::string_view text, int base, unsigned long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The listeners of the calling thread's network namespace (/proc/net follows the process's first
// thread, which may be in another); /proc/net where the kernel has no thread-self.
std::vector<TcpListener> readListeners() {
  std::vector<TcpListener> all;
  for (const char* file : {"tcp", "tcp6"}) {
    auto text = base::tryReadFile(std::string("/proc/thread-self/net/") + file);
    if (!text) text = base::tryReadFile(std::string("/proc/net/") + file);
    if (!text) continue;
    auto some = parseTcpListeners(*text);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

// Tries to bind `port` on every address, as a server that listens on all of them (Node's
// default) does: IPv6 taking IPv4 along, or IPv4 alone where this machine has no IPv6. Only
// "address in use" counts as taken. The trial sets no SO_REUSEADDR: with it, the kernel would let
// it share the port with a socket of any account that is bound, set SO_REUSEADDR itself and does
// not listen yet (and that would then take the port from the app by listening first). Without it,
// connections on the port that closed a moment ago count too, until the kernel lets them go.
bool bindRefused(int port) {
  const int zero = 0;
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
    if (errno == EADDRINUSE) return true;
  }
  fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
}

// The process that has the socket with this inode open; nullopt when no process whose
// descriptors this account may read has it.
std::optional<unsigned long> socketOwner(unsigned long inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<unsigned long> found;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    unsigned long pid = 0;
    if (!parseNumber(e->d_name, 10, pid)) continue;
    const std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // another account's process
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target);
      if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != want) continue;
      found = pid;
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::string accountName(uid_t uid) {
  passwd pw{};
  passwd* hit = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &hit) == 0 && hit && hit->pw_name && *hit->pw_name) {
    return hit->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::vector<TcpListener> parseTcpListeners(std::string_view procNetTcp) {
  // "  0: 0100007F:0C1A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 41235 …":
  // slot, local address:port (hexadecimal), remote address, state, queues, timer, retransmits,
  // uid, time-out, inode.
  std::vector<TcpListener> out;
  for (const std::string& line : base::splitLines(procNetTcp)) {
    const std::vector<std::string> f = base::splitFields(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long port = 0, uid = 0, inode = 0;
    if (!parseNumber(std::string_view(f[1]).substr(colon + 1), 16, port) || port == 0 || port > 65535) continue;
    if (!parseNumber(f[7], 10, uid) || !parseNumber(f[9], 10, inode)) continue;
    out.push_back({static_cast<int>(port), static_cast<uid_t>(uid), inode});
  }
  return out;
}

std::string serviceOfCgroup(std::string_view procCgroup) {
  for (const std::string& line : base::splitLines(procCgroup)) {
    // "0::/user.slice/…" (the unified hierarchy) or "1:name=systemd:/user.slice/…" (systemd's own).
    std::string_view path;
    if (line.starts_with("0::")) {
      path = std::string_view(line).substr(3);
    } else if (const std::size_t at = line.find(":name=systemd:"); at != std::string::npos) {
      path = std::string_view(line).substr(at + 14);
    } else {
      continue;
    }
    std::string found;
    for (std::size_t from = 0; from < path.size();) {
      std::size_t slash = path.find('/', from);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view part = path.substr(from, slash - from);
      if (part.ends_with(".service")) found = std::string(part);
      from = slash + 1;
    }
    return found;
  }
  return "";
}

bool tcpPortInUse(int port) {
  for (const TcpListener& l : readListeners()) {
    if (l.port == port) return true;
  }
  return bindRefused(port);
}

std::optional<TcpPortUse> tcpPortUse(int port) {
  std::optional<TcpListener> listener;
  for (const TcpListener& l : readListeners()) {
    if (l.port == port) {
      listener = l;
      break;
    }
  }
  if (!listener) {
    if (!bindRefused(port)) return std::nullopt;
    return TcpPortUse{"in use or closed less than a minute ago", std::nullopt, ""};
  }
  if (auto pid = socketOwner(listener->inode)) {
    const auto comm = base::tryReadFile(fmt::format("/proc/{}/comm", *pid));
    const auto cgroup = base::tryReadFile(fmt::format("/proc/{}/cgroup", *pid));
    return TcpPortUse{fmt::format("held by process {} ({})", *pid, comm ? base::trimSpace(*comm) : "?"), listener->uid,
                      cgroup ? serviceOfCgroup(*cgroup) : ""};
  }
  return TcpPortUse{"held by a process of user " + accountName(listener->uid), listener->uid, ""};
}

}  // namespace vandu::host
