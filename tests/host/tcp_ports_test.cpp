// TCP ports as the kernel sees them: the listeners of /proc/net/tcp and tcp6, and the holder of a
// port found in a private network, over IPv4, IPv6 alone, a socket bound but not listening (with
// SO_REUSEADDR or without), and connections closed a moment ago by a server with SO_REUSEADDR (as
// Node sets it) or without.
#include "host/tcp_ports.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "support/bench.hpp"

namespace vandu::host {
namespace {

// What has the port, for people; nullopt when nothing has it.
std::optional<std::string> whatOf(const std::optional<TcpPortUse>& use) {
  return use ? std::optional<std::string>(use->what) : std::nullopt;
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

// A port is taken when a server that listens with SO_REUSEADDR, as Node does, could not have it,
// or could lose it: a listener, a socket bound and not listening yet (whether or not it set
// SO_REUSEADDR, on 127.0.0.1 or on [::], alone or beside connections), connections of a server
// without SO_REUSEADDR. The connections of a server with it, closed a moment ago, leave the port
// free. Each case is read with bound sockets asked of the kernel and found from the tables alone
// (as on kernels before 6.8), where that reading can see it.
TEST(TcpPorts, TheHolderOfAPortInAPrivateNetwork) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  const std::string self = fmt::format("held by process {} (test_host)", ::getpid());
  const std::string unseen = "in use or closed less than a minute ago";
  using bench::PortHold;
  struct Case {
    const char* what;
    int port;
    std::optional<PortHold> held;
    std::optional<std::string> holder;
    std::optional<PortHold> closedBy{};  // first, connections closed a moment ago by a server held so
    bool kernelOnly = false;             // seen only where the kernel lists bound sockets
  };
  const Case cases[] = {
      {"nothing there", 3090, std::nullopt, std::nullopt},
      {"a listener on 127.0.0.1", 3091, PortHold::Listen4, self},
      {"a listener on ::1 alone", 3092, PortHold::Listen6Only, self},
      // Not listed as listening: only the trial binds find it, and it has no owner to name.
      {"bound, not listening", 3093, PortHold::BoundOnly, unseen},
      {"bound with SO_REUSEADDR, not listening", 3094, PortHold::BoundOnlyWithReuse, unseen},
      // The same on [::]: the kernel lists it among its IPv6 sockets only, and it takes the port
      // all the same.
      {"a socket bound to [::]:PORT with SO_REUSEADDR and not listening takes the port", 3097,
       PortHold::BoundOnlyWithReuse6Any, unseen},
      // No socket and no process at all: only the kernel's record of connections just closed.
      {"closed a moment ago by a server with SO_REUSEADDR", 3095, std::nullopt, std::nullopt, PortHold::Listen4},
      {"closed a moment ago by a server without SO_REUSEADDR", 3096, std::nullopt, unseen,
       PortHold::Listen4WithoutReuse},
      {"bound with SO_REUSEADDR beside connections closed a moment ago", 3098, PortHold::BoundOnlyWithReuse, unseen,
       PortHold::Listen4, true},
      {"a listener beside connections closed a moment ago", 3099, PortHold::Listen4, self, PortHold::Listen4},
  };
  const bool listsBound = bench::kernelListsBoundSockets();
  box.inNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.closedBy) {
        ASSERT_TRUE(bench::leaveTimeWaits(c.port, *c.closedBy, 2)) << "no connections left closed";
      }
      int fd = -1;
      if (c.held) {
        fd = bench::holdLoopbackPort(c.port, *c.held);
        ASSERT_GE(fd, 0) << "cannot hold the port";
      }
      for (const BoundSockets bound : {BoundSockets::AskTheKernel, BoundSockets::FromTheTables}) {
        const bool fromTables = bound == BoundSockets::FromTheTables;
        SCOPED_TRACE(fromTables ? "from the tables" : "asking the kernel");
        if (c.kernelOnly && (fromTables || !listsBound)) continue;
        const auto use = tcpPortUseWith(c.port, bound);
        EXPECT_EQ(whatOf(use), c.holder);
        // Only a listener has an account to name.
        EXPECT_EQ(use && use->listenerUid.has_value(), c.held == PortHold::Listen4 || c.held == PortHold::Listen6Only);
        if (use && use->listenerUid) {
          EXPECT_EQ(*use->listenerUid, ::geteuid());
          // The listener's service is the one this process runs in.
          EXPECT_EQ(use->listenerService, serviceOfCgroup(bench::readFile("/proc/self/cgroup")));
        }
      }
      if (!c.kernelOnly || listsBound) {
        EXPECT_EQ(tcpPortInUse(c.port), c.holder.has_value());
      }
      // The connections closed were there all along.
      if (c.closedBy) {
        EXPECT_GE(bench::timeWaitsOn(c.port), 2);
      }
      if (fd >= 0) ::close(fd);
      // Given back, the port is free again, unless it keeps connections that take it.
      if (c.closedBy != PortHold::Listen4WithoutReuse) {
        EXPECT_EQ(whatOf(tcpPortUse(c.port)), std::nullopt);
      }
    }
  });
}

}  // namespace
}  // namespace vandu::host
