// A fake systemd for command tests, built on FakeBin: `systemctl` that keeps the state of each
// unit in files and answers from it, and `systemd-run` that only logs.
//
//   CliRunner cli(api);
//   FakeSystemd sd(cli.bin());
//   sd.setActive("openclaw-gateway.service", {"activating", "activating", "active"});
//   auto r = cli.run({"gateway", "restart"});
//   EXPECT_EQ(sd.calls().back(), (Args{"--user", "is-active", "openclaw-gateway.service"}));
//   EXPECT_EQ(sd.active("openclaw-gateway.service"), "active");
//
// systemctl, as the fake answers it (user and system scope are kept apart; "--user" selects
// the user scope; a unit name without a type suffix gets ".service"):
//   is-active UNIT…    prints each unit's next active state (default "inactive"); exit 0 when
//                      one of them is "active" or "reloading", else 3; -q/--quiet prints nothing
//   is-enabled UNIT…   prints each unit's next enabled state (default "disabled"); exit 0 for
//                      enabled, enabled-runtime, static, alias, indirect, generated, transient,
//                      else 1
//   start/restart/reload-or-restart/try-restart UNIT…   active state becomes "active"
//   stop UNIT…         active state becomes "inactive"
//   enable UNIT…       enabled state becomes "enabled"; with --now also "active"
//   disable UNIT…      enabled state becomes "disabled"; with --now also "inactive"
//   daemon-reload, reset-failed, anything else: exit 0, no output
// A state set with a sequence is answered one value per call and the last value sticks
// ("activating" then "active"). Every call is logged with its argv (FakeBin) and with the
// XDG_RUNTIME_DIR it saw. Calls that must fail are scripted with rules on the program handle,
// which are tried before the state machine:
//   sd.systemctl().on("--user restart openclaw-gateway*", {.err = "Job failed\n", .exitCode = 1});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_bin.hpp"
#include "support/temp_home.hpp"

namespace vandu::bench {

class FakeSystemd {
 public:
  enum class Scope { User, System };

  // Installs `systemctl` and `systemd-run` into `bin` (replacing fakes of those names).
  explicit FakeSystemd(FakeBin& bin);

  // The answers of is-active / is-enabled for `unit`, one per call, the last one sticking.
  void setActive(const std::string& unit, const std::vector<std::string>& states, Scope scope = Scope::User);
  void setEnabled(const std::string& unit, const std::vector<std::string>& states, Scope scope = Scope::User);

  // The answer the next is-active / is-enabled call would give (without taking it).
  std::string active(const std::string& unit, Scope scope = Scope::User) const;
  std::string enabled(const std::string& unit, Scope scope = Scope::User) const;

  // The argv of every systemctl / systemd-run call, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> runCalls() const;
  // The XDG_RUNTIME_DIR of every systemctl call, oldest first (nothing when it was unset).
  std::vector<std::optional<std::string>> runtimeDirs() const;

  // The systemctl fake, for rules that make chosen calls fail.
  FakeProgram systemctl();

  // The unit name as the fake files it: ".service" added when there is no type suffix.
  static std::string unitName(const std::string& unit);

 private:
  std::string stateFile(const std::string& unit, Scope scope, const char* kind) const;
  std::vector<std::string> readSequence(const std::string& path) const;

  FakeBin& bin_;
  TempDir state_;
};

// The systemctl calls of `calls` (argv each) that act on the manager or its units: left out are
// the queries that ask which service runs a file and with what environment (list-units,
// list-unit-files, show, show-environment), which a Caddy check makes wherever the Caddyfile has
// an environment placeholder.
std::vector<std::vector<std::string>> unitActions(const std::vector<std::vector<std::string>>& calls);

}  // namespace vandu::bench
