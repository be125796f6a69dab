#include "host/tcp_ports.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::host {

namespace {

// The state column's value for a listening socket (TCP_LISTEN).
constexpr std::string_view kListenState = "0A";

// The state bit that asks the kernel's socket diagnostics for sockets that are bound and neither
// listen nor connect (TCP_BOUND_INACTIVE, Linux 6.8). Kernels before it do not know the bit and
// list no such socket.
constexpr unsigned kBoundInactiveState = 13;

bool parseNumber(std::string_view text, int base, unsigned long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// One socket line of /proc/net/tcp or /proc/net/tcp6.
struct TcpTableLine {
  int port = 0;
  std::string state;  // two hexadecimal digits: "0A" listening, "06" TIME_WAIT, "01" established …
  uid_t uid = 0;
  unsigned long inode = 0;
};

std::vector<TcpTableLine> parseTcpTable(std::string_view procNetTcp) {
  // "  0: 0100007F:0C1A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 41235 …":
  // slot, local address:port (hexadecimal), remote address, state, queues, timer, retransmits,
  // uid, time-out, inode.
  std::vector<TcpTableLine> out;
  for (const std::string& line : base::splitLines(procNetTcp)) {
    const std::vector<std::string> f = base::splitFields(line);
    if (f.size() < 10) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long port = 0, uid = 0, inode = 0;
    if (!parseNumber(std::string_view(f[1]).substr(colon + 1), 16, port) || port == 0 || port > 65535) continue;
    if (!parseNumber(f[7], 10, uid) || !parseNumber(f[9], 10, inode)) continue;
    out.push_back({static_cast<int>(port), f[3], static_cast<uid_t>(uid), inode});
  }
  return out;
}

// The sockets of both tables of the calling thread's network namespace (/proc/net follows the
// process's first thread, which may be in another); /proc/net where the kernel has no thread-self.
std::vector<TcpTableLine> readTcpTables() {
  std::vector<TcpTableLine> all;
  for (const char* file : {"tcp", "tcp6"}) {
    auto text = base::tryReadFile(std::string("/proc/thread-self/net/") + file);
    if (!text) text = base::tryReadFile(std::string("/proc/net/") + file);
    if (!text) continue;
    auto some = parseTcpTable(*text);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::optional<TcpListener> listenerOn(int port) {
  for (const TcpTableLine& s : readTcpTables()) {
    if (s.port == port && s.state == kListenState) return TcpListener{s.port, s.uid, s.inode};
  }
  return std::nullopt;
}

// Tries to bind `port` on every address, as a server that listens on all of them (Node's
// default) does: IPv6 taking IPv4 along, or IPv4 alone where this machine has no IPv6. A server
// bound to one address (the app template's 127.0.0.1) meets a subset of what this one meets.
// With `reuseAddr` the trial sets SO_REUSEADDR as Node does, and the kernel lets it share the
// port with sockets that set it too and do not listen; without, anything on the port refuses it.
// Only "address in use" counts as refused.
bool bindRefused(int port, bool reuseAddr) {
  const int zero = 0, one = 1;
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (reuseAddr) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
    if (errno == EADDRINUSE) return true;
  }
  fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (reuseAddr) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
}

// The local ports of the TCP sockets of `family` (AF_INET or AF_INET6) that are bound and neither
// listen nor connect, of every account, as the kernel's socket diagnostics list them for the
// calling thread's network namespace; nullopt when they cannot be asked. A kernel before Linux
// 6.8 answers with none.
std::optional<std::vector<int>> boundSocketPorts(int family) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << kBoundInactiveState;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  // The answer is a run of datagrams of messages, the last one NLMSG_DONE (or NLMSG_ERROR).
  std::vector<int> ports;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t got = ::recv(nl.get(), buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    size_t at = 0;
    const size_t end = static_cast<size_t>(got);
    while (end - at >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + at, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > end - at) return std::nullopt;
      if (h.nlmsg_type == NLMSG_DONE) return ports;
      if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg m;
        std::memcpy(&m, buf.data() + at + NLMSG_HDRLEN, sizeof m);
        ports.push_back(ntohs(m.id.idiag_sport));
      }
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

// Whether a TCP socket that is bound and neither listens nor connects has `port` (IPv4 or IPv6,
// any account), as the kernel's socket diagnostics tell; nullopt where they cannot: an idle
// socket of this process, bound for the purpose, shows whether this kernel lists such sockets.
std::optional<bool> boundSocketOn(int port) {
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    return std::nullopt;
  }
  const int probePort = ntohs(a.sin_port);
  bool probeListed = false, found = false;
  for (const int family : {AF_INET, AF_INET6}) {
    const auto ports = boundSocketPorts(family);
    if (!ports) return std::nullopt;
    for (const int p : *ports) {
      if (family == AF_INET && p == probePort) probeListed = true;
      if (p == port) found = true;
    }
  }
  if (!probeListed) return std::nullopt;
  return found;
}

// Whether `port`, on which no socket listens, is taken for a server that listens there with
// SO_REUSEADDR, as Node does.
bool takenWithoutListener(int port, BoundSockets bound) {
  // Nothing at all has the port.
  if (!bindRefused(port, false)) return false;
  // A socket without SO_REUSEADDR has it: bound, or its connections (closed a moment ago and
  // still held by the kernel included), which such a server cannot share.
  if (bindRefused(port, true)) return true;
  // Left are sockets that set SO_REUSEADDR and do not listen. Connections (a server's own, closed
  // a moment ago) let the server listen. A socket bound and not listening yet takes the port: the
  // kernel lets both bind, and the first to listen has it.
  if (bound == BoundSockets::AskTheKernel) {
    if (const auto found = boundSocketOn(port)) return *found;
  }
  // A kernel that does not list bound sockets: a holder that is no connection of its tables is a
  // bound socket. (One beside connections on the port is not seen there.)
  for (const TcpTableLine& s : readTcpTables()) {
    if (s.port == port && s.state != kListenState) return false;
  }
  return true;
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
  std::vector<TcpListener> out;
  for (const TcpTableLine& s : parseTcpTable(procNetTcp)) {
    if (s.state == kListenState) out.push_back({s.port, s.uid, s.inode});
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

bool tcpPortInUse(int port) { return listenerOn(port) || takenWithoutListener(port, BoundSockets::AskTheKernel); }

std::optional<TcpPortUse> tcpPortUse(int port) { return tcpPortUseWith(port, BoundSockets::AskTheKernel); }

std::optional<TcpPortUse> tcpPortUseWith(int port, BoundSockets bound) {
  const std::optional<TcpListener> listener = listenerOn(port);
  if (!listener) {
    if (!takenWithoutListener(port, bound)) return std::nullopt;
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
