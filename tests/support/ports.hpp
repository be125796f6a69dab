// Loopback ports for tests.
#pragma once

namespace vandu::bench {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back and released.
// Nothing listens on it afterwards (tests use it as a dead address, or start a listener there).
int freeLoopbackPort();

}  // namespace vandu::bench
