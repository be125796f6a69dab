// systemd's own user manager for tests: `/lib/systemd/systemd --user` inside a sandbox (private
// mount and network namespaces) with a tmpfs on /run, XDG_RUNTIME_DIR=/run/user/0 and a
// temporary HOME, so `systemctl --user start caddy.service` there starts the real Caddy with the
// environment systemd gives it, without the machine's own manager, home or /etc being touched.
//
//   VANDU_REQUIRE_USER_MANAGER();
//   const UserManager& m = UserManager::shared();   // started once per test program
//   m.home().write(".config/systemd/user/caddy.service", "…");
//   m.systemctl({"daemon-reload"});
//
// Tests that share it put back what they change (units, set-environment, environment.d). Two
// managers at once would share the control group the test program runs in, and each would stop
// the other's services there ("caddy.service" is one name in both): keep the cases that need one in
// a single test, so CTest, which runs each test as a process of its own, never starts two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

class UserManager {
 public:
  UserManager();
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // The manager of this test program, started at the first call.
  static UserManager& shared();
  // Why the user manager cannot run here, or nullopt; tried once per test program.
  static std::optional<std::string> unavailableReason();

  const Sandbox& box() const { return box_; }
  TempHome& home() { return home_; }
  // The options of a run inside, as a service of the manager sees the machine: the sandbox, the
  // manager's HOME and runtime folder.
  RunOptions options() const;
  // `systemctl --user <args…>` inside.
  RunResult systemctl(const std::vector<std::string>& args) const;
  // The manager's own log so far (for failure messages).
  std::string log() const;

 private:
  Sandbox box_;
  TempHome home_;
  detail::Spawned manager_;
};

}  // namespace vandu::bench

#define VANDU_REQUIRE_USER_MANAGER()                                                     \
  do {                                                                                   \
    if (auto vandu_um_reason_ = ::vandu::bench::UserManager::unavailableReason()) {      \
      GTEST_SKIP() << "systemd's user manager cannot run here: " << *vandu_um_reason_;   \
    }                                                                                    \
  } while (0)
