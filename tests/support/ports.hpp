// Loopback ports for tests.
#pragma once

namespace vandu::bench {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back and released.
// Nothing listens on it afterwards (tests use it as a dead address, or start a listener there).
int freeLoopbackPort();

// How holdLoopbackPort holds a port: listening on 127.0.0.1 (SO_REUSEADDR, as servers do), on ::1
// alone (IPV6_V6ONLY), or bound to 127.0.0.1 without listening and without SO_REUSEADDR (a server
// about to listen).
enum class PortHold { Listen4, Listen6Only, BoundOnly };

// A socket holding `port` of the calling thread's network (call it inside Sandbox::inNetwork for
// a sandbox's loopback); its descriptor, or -1 when the port cannot be had.
int holdLoopbackPort(int port, PortHold how = PortHold::Listen4);

}  // namespace vandu::bench
