// Sandboxes for tests of code that uses fixed system paths or ports: a private mount and network
// namespace (made by sandbox.sh) where /tmp is an empty tmpfs and only loopback is up. The test
// bench's own temporary folders and the build stay visible at their usual paths.
//
//   VANDU_REQUIRE_SANDBOX();                    // skips the test where namespaces are not allowed
//   Sandbox box;
//   writeFile(box.path("/tmp/openclaw/state.json"), "{}");   // seed a file inside
//   auto r = cli.run({"gateway", "status"}, [&](RunOptions& o) { o.inSandbox = &box; });
//   EXPECT_EQ(readFile(box.path("/tmp/chat-relay.log")), "…");
//
// For a single run, RunOptions{.sandbox = true} makes a throw-away sandbox.
//
// As root, /etc/caddy inside is a folder of the sandbox's own (etcCaddy(), empty at first) and the
// machine's ufw is hidden, as for every child of the bench (support/spawn.hpp, PreparedView).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

class Sandbox {
 public:
  struct Options {
    // More paths under /tmp to keep visible inside (the bench root, the source and build folders,
    // the current folder and the shared test cache are always kept).
    std::vector<std::string> keep{};
    // Existing folders outside /tmp to hide behind an empty tmpfs inside.
    std::vector<std::string> cover{};
  };

  Sandbox();
  explicit Sandbox(Options options);
  // Ends every process still inside its network namespace, then the sandbox itself.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Why a sandbox cannot be made on this machine (not root, namespaces refused, a tool
  // missing), or nullopt when it can. Tried once per test process.
  static std::optional<std::string> unavailableReason();

  // The path by which the test process reaches `insidePath` as seen inside the sandbox
  // ("/proc/PID/root/tmp/openclaw"): for seeding and reading files there.
  std::string path(std::string_view insidePath) const;

  // Runs fn on a thread that has joined the sandbox's network, and waits for it: sockets made
  // there listen on or connect to the sandbox's loopback. Exceptions from fn are passed on.
  void inNetwork(const std::function<void()>& fn) const;

  // The folder seen as /etc/caddy inside, for every run in this sandbox.
  const std::string& etcCaddy() const { return etcCaddy_.path(); }

  pid_t pid() const { return holder_.pid; }
  std::string netnsPath() const;
  std::string mntnsPath() const;

 private:
  TempDir etcCaddy_;
  detail::Spawned holder_;
};

// The sandbox launcher script in the source tree.
std::string sandboxScript();

}  // namespace vandu::bench

// Skips the current test, with the reason, when this machine cannot make sandboxes.
#define VANDU_REQUIRE_SANDBOX()                                                            \
  do {                                                                                     \
    if (auto vandu_sandbox_reason_ = ::vandu::bench::Sandbox::unavailableReason()) {       \
      GTEST_SKIP() << "sandbox (unshare --mount --net) not available here: " << *vandu_sandbox_reason_; \
    }                                                                                      \
  } while (0)
