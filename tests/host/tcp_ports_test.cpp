// TCP ports as the kernel sees them: the listeners of /proc/net/tcp and tcp6, and the holder of a
// port found in a private network, over IPv4, IPv6 alone, a socket bound but not listening (with
// SO_REUSEADDR or without), and a connection closed a moment ago.
#include "host/tcp_ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/bench.hpp"

namespace vandu::host {
namespace {

// A socket bound to 127.0.0.1:`port` with SO_REUSEADDR that does not listen (yet): the kernel
// lets another socket with SO_REUSEADDR bind the port beside it, and the first to listen has it.
// The check is per port, whichever account binds it. Its descriptor, or -1.
int bindWithReuseAddr(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to 127.0.0.1:`port` that the listening side closed first, so that only its
// TIME_WAIT is left on the port (no socket, no process): the listener and both ends closed.
// Whether that could be done.
bool leaveTimeWait(int port) {
  const int listener = bench::holdLoopbackPort(port, bench::PortHold::Listen4);
  if (listener < 0) return false;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int served = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  if (served >= 0) {
    ::close(served);  // the closing side keeps TIME_WAIT
    char byte;
    (void)::read(client, &byte, 1);  // the end of the stream: the close has arrived
  }
  ::close(client);
  return served >= 0;
}

TEST(TcpPorts, ListenersAreTheListenLinesOfBothTables) {
  // As the kernel writes them: a heading, then one socket per line (local and remote address,
  // state, queues, timers, uid, time-out, inode …).
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0C1A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41235 1 0 100 0 0 10 0\n"
      "   1: 00000000:A410 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51002 1 0 100 0 0 10 0\n"
      "   2: 0100007F:0C1B 0100007F:D3A4 01 00000000:00000000 00:00000000 00000000    33        0 51003 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:0000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51004 1 0 100 0 0 10 0\n"
      "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51005 1 0 100 0 0 10 0\n"
      "   5: 0100007F:0C1C 00000000:0000 0A\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0C1D 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000 65534        0 61001 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0C1E 00000000000000000000000001000000:A0B1 06 00000000:00000000 "
      "03:00000ADA 00000000     0        0 0 3 0\n";
  struct Want {
    int port;
    uid_t uid;
    unsigned long inode;
  };
  struct Case {
    const char* what;
    const std::string& text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      // A connection (01), port 0 and unreadable or cut lines are no listeners.
      {"IPv4", tcp, {{3098, 0, 41235}, {42000, 1000, 51002}}},
      // A socket in TIME_WAIT (06) is none either.
      {"IPv6", tcp6, {{3101, 65534, 61001}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parseTcpListeners(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].port, c.want[i].port);
      EXPECT_EQ(got[i].uid, c.want[i].uid);
      EXPECT_EQ(got[i].inode, c.want[i].inode);
    }
  }
}

// The service a process runs in, from its /proc/<pid>/cgroup: the deepest *.service of its path.
TEST(TcpPorts, TheServiceOfAProcessIsTheDeepestServiceOfItsControlGroup) {
  struct Case {
    const char* cgroup;
    const char* service;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/notes.service\n", "notes.service"},
      {"0::/system.slice/caddy.service\n", "caddy.service"},
      // The user manager itself, a login session, a scope a terminal started: no app's service.
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", "user@1000.service"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"0::/\n", ""},
      // cgroup v1 beside v2: systemd's own hierarchy.
      {"12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/bee-log.service\n",
       "bee-log.service"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(serviceOfCgroup(c.cgroup), c.service);
  }
}

TEST(TcpPorts, TheHolderOfAPortInAPrivateNetwork) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  const std::string self = fmt::format("held by process {} (test_host)", ::getpid());
  const std::string unseen = "in use or closed less than a minute ago";
  struct Case {
    const char* what;
    int port;
    std::optional<bench::PortHold> held;
    std::optional<std::string> holder;
    bool reuseAddr = false;  // held by bindWithReuseAddr instead
    bool timeWait = false;   // left by leaveTimeWait instead
  };
  const Case cases[] = {
      {"nothing there", 3090, std::nullopt, std::nullopt},
      {"a listener on 127.0.0.1", 3091, bench::PortHold::Listen4, self},
      {"a listener on ::1 alone", 3092, bench::PortHold::Listen6Only, self},
      // Not listed as listening: only the trial bind finds it, and it has no owner to name.
      {"bound, not listening", 3093, bench::PortHold::BoundOnly, unseen},
      {"bound with SO_REUSEADDR, not listening", 3094, std::nullopt, unseen, true},
      // No socket and no process at all: only the kernel's record of a connection just closed.
      {"closed a moment ago", 3095, std::nullopt, unseen, false, true},
  };
  box.inNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int fd = -1;
      if (c.held || c.reuseAddr) {
        fd = c.reuseAddr ? bindWithReuseAddr(c.port) : bench::holdLoopbackPort(c.port, *c.held);
        ASSERT_GE(fd, 0) << "cannot hold the port";
      }
      if (c.timeWait) {
        ASSERT_TRUE(leaveTimeWait(c.port)) << "no connection to close";
      }
      const auto use = tcpPortUse(c.port);
      EXPECT_EQ(use ? std::optional<std::string>(use->what) : std::nullopt, c.holder);
      // Only a listener has an account to name.
      EXPECT_EQ(use && use->listenerUid.has_value(), c.held == bench::PortHold::Listen4 || c.held == bench::PortHold::Listen6Only);
      if (use && use->listenerUid) {
        EXPECT_EQ(*use->listenerUid, ::geteuid());
        // The listener's service is the one this process runs in.
        EXPECT_EQ(use->listenerService, serviceOfCgroup(bench::readFile("/proc/self/cgroup")));
      }
      EXPECT_EQ(tcpPortInUse(c.port), c.holder.has_value());
      if (fd >= 0) ::close(fd);
      // Given back, the port is free again (a closed connection's record stays a while).
      if (!c.timeWait) {
        EXPECT_EQ(tcpPortUse(c.port), std::nullopt);
      }
    }
  });
}

}  // namespace
}  // namespace vandu::host
