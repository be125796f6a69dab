/*
 * Finds, holds and inspects TCP ports through plain sockets and the kernel's own tables under
 * /proc. A held port is a bare descriptor that the caller must close. To leave closed connections
 * behind, the code holds the port as a listener, plays both server and client in one thread, and
 * then polls the TIME_WAIT count until it has grown enough.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/poll.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed sin_port lets the kernel choose a port, and getsockname then writes that choice
  // over the same struct, in network byte order.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(a.sin_port);
}

int holdLoopbackPort(int port, PortHold how) {
  const bool v6 = how == PortHold::Listen6Only || how == PortHold::BoundOnlyWithReuse6Any;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  int bound = -1;
  if (v6) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The wildcard case skips this option and so keeps the system's default for IPv4 traffic on
    // IPv6 sockets.
    if (how == PortHold::Listen6Only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = how == PortHold::Listen6Only ? in6addr_loopback : in6addr_any;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    if (how == PortHold::Listen4 || how == PortHold::BoundOnlyWithReuse) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const bool listens =
      how != PortHold::BoundOnly && how != PortHold::BoundOnlyWithReuse && how != PortHold::BoundOnlyWithReuse6Any;
  // The bound-only kinds skip listen, so for them a successful bind is enough.
  if (bound != 0 || (listens && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int timeWaitsOn(int port) {
  // "   0: 0100007F:0C1D 0100007F:B4F0 06 …": slot, local address:port in hexadecimal, remote, state.
  const std::string local = fmt::format(":{:04X}", port);
  int n = 0;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::string text;
    try {
      text = readFile(table);
    } catch (const std::exception&) {
      // A table that cannot be read adds nothing, and the other one still counts.
      continue;
    }
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string> fields;
      for (size_t i = at; i < end;) {
        while (i < end && text[i] == ' ') ++i;
        size_t j = i;
        while (j < end && text[j] != ' ') ++j;
        if (j > i) fields.push_back(text.substr(i, j - i));
        i = j;
      }
      // The heading line drops out here, because its second field is a column name and not an
      // address.
      if (fields.size() > 3 && fields[1].ends_with(local) && fields[3] == "06") ++n;
      // When the last line has no newline, this passes the end of the text and stops the loop.
      at = end + 1;
    }
  }
  return n;
}

bool kernelListsBoundSockets() {
  utsname u{};
  int major = 0, minor = 0;
  if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  // The numbers are compared as integers, so 6.10 ranks above 6.8. A release that does not start
  // with two numbers has already returned false.
  return major > 6 || (major == 6 && minor >= 8);
}

bool leaveTimeWaits(int port, PortHold how, int count) {
  // Counted first so that connections already in TIME_WAIT do not pass for new ones: with 2 before
  // and a count of 3, the wait needs 5.
  const int before = timeWaitsOn(port);
  const int listener = holdLoopbackPort(port, how);
  if (listener < 0) return false;
  bool served = true;
  for (int i = 0; i < count && served; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen backlog, so connect returns before
    // accept4 is called and one thread can do both.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int conn = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    served = conn >= 0;
    if (served) {
      ::close(conn);  // the side that closes first keeps TIME_WAIT
      char byte;
      (void)::read(client, &byte, 1);  // the end of the stream: the close has arrived
    }
    ::close(client);
  }
  ::close(listener);
  return served && pollUntil([&] { return timeWaitsOn(port) >= before + count; }, std::chrono::seconds(10));
}

}  // namespace vandu::bench
