// TCP ports as the kernel sees them: which ports have a listener in this network namespace,
// whatever account runs it, and who that is when it can be known. Tools such as fuser see only
// the processes whose files this account may read; /proc/net/tcp, the kernel's socket diagnostics
// and a trial bind see them all.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::host {

// One socket in LISTEN state, as a line of /proc/net/tcp or /proc/net/tcp6 gives it.
struct TcpListener {
  int port = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The sockets in LISTEN state in the text of /proc/net/tcp or /proc/net/tcp6; the heading and
// any line that does not read as a socket are passed over.
std::vector<TcpListener> parseTcpListeners(std::string_view procNetTcp);

// Whether a TCP port is taken for a server that listens on every address with SO_REUSEADDR, as
// Node does: a socket of any account listens on it (IPv4 or IPv6); a socket is bound to it and does
// not listen yet (the first to listen would have it); or the kernel refuses such a server the port
// (a socket without SO_REUSEADDR, bound or with connections, closed a moment ago included). The
// connections of a socket that set SO_REUSEADDR, a server's own closed ones that the kernel holds
// a while included, leave the port free.
bool tcpPortInUse(int port);

// What has a TCP port that is in use.
struct TcpPortUse {
  // For people, after "port 3085 is ": "held by process 812 (node)" when the listening process can
  // be seen (this account's own, or any one for root), else "held by a process of user postgres"
  // (the number when the account has no name); with no listener, "in use or closed less than a
  // minute ago" (a socket bound but not listening, or connections of a socket without
  // SO_REUSEADDR, closed a moment ago and still held by the kernel).
  std::string what;
  // The account of the listening socket; nullopt without one.
  std::optional<uid_t> listenerUid;
  // The systemd service whose control group holds the listening process ("notes.service"), when
  // that process can be seen and runs in one; else "".
  std::string listenerService{};
};

// The deepest "*.service" in the control group path of /proc/<pid>/cgroup's text (the unified
// hierarchy's line, else systemd's own): the service a process runs in, "notes.service" for
// ".../user@1000.service/app.slice/notes.service"; "" when none.
std::string serviceOfCgroup(std::string_view procCgroup);

// What has a TCP port, as tcpPortInUse judges it; nullopt when it is not in use.
std::optional<TcpPortUse> tcpPortUse(int port);

// How a port that no socket listens on is searched for sockets bound and not listening: asked of
// the kernel's socket diagnostics (which list them from Linux 6.8; before, the tables are read as
// below), or read from /proc/net/tcp and tcp6 alone, as on a kernel that does not list them: a
// holder of the port that is no connection there is such a socket (one beside connections on the
// port is not seen).
enum class BoundSockets { AskTheKernel, FromTheTables };

// tcpPortUse, bound sockets searched as `bound` says.
std::optional<TcpPortUse> tcpPortUseWith(int port, BoundSockets bound);

}  // namespace vandu::host
