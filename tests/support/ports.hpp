// Loopback ports for tests.
#pragma once

namespace vandu::bench {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back and released.
// Nothing listens on it afterwards (tests use it as a dead address, or start a listener there).
int freeLoopbackPort();

// How holdLoopbackPort holds a port: listening on 127.0.0.1 (SO_REUSEADDR, as servers do, Node
// among them), on ::1 alone (IPV6_V6ONLY), or bound to 127.0.0.1 without listening and without
// SO_REUSEADDR (a server about to listen); also listening on 127.0.0.1 without SO_REUSEADDR (a
// server that does not set it), and bound to 127.0.0.1 with SO_REUSEADDR without listening (the
// kernel lets another socket with SO_REUSEADDR bind the port beside it, and the first to listen
// has it); and bound to [::] with SO_REUSEADDR without listening (the same, listed only among the
// kernel's IPv6 sockets).
enum class PortHold {
  Listen4,
  Listen6Only,
  BoundOnly,
  Listen4WithoutReuse,
  BoundOnlyWithReuse,
  BoundOnlyWithReuse6Any,
};

// A socket holding `port` of the calling thread's network (call it inside Sandbox::inNetwork for
// a sandbox's loopback); its descriptor, or -1 when the port cannot be had.
int holdLoopbackPort(int port, PortHold how = PortHold::Listen4);

// How many connections whose local port is `port` the kernel holds in TIME_WAIT in the calling
// thread's network (/proc/thread-self/net/tcp and tcp6).
int timeWaitsOn(int port);

// Whether this kernel lists sockets that are bound and neither listen nor connect in its socket
// diagnostics (Linux 6.8 and later). Before, such a socket beside connections on its port is
// seen nowhere.
bool kernelListsBoundSockets();

// Leaves `count` connections to 127.0.0.1:`port` in TIME_WAIT on the port's side, as a server held
// by `how` (Listen4 or Listen4WithoutReuse) leaves them when it closes them first: the server takes
// each connection and closes it, the client reads the end and closes too, and the server is closed.
// Waits (scaled) until the kernel shows them; false when the port cannot be had or they do not come.
bool leaveTimeWaits(int port, PortHold how, int count = 1);

}  // namespace vandu::bench
