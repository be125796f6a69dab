// The fast hand-over of a pre-warmed pool machine (`setup instance`): eight numbered steps, each
// quick when the pool image already has its result, a table of step timings, and the pool marker
// removed last. Only reading the inputs and writing openclaw.json or the auth profiles can fail
// the run; every other problem is a warning line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace vandu::lifecycle {

struct stepTiming {
  std::string name{};
  std::chrono::nanoseconds elapsed{0};
};

struct SetupInstanceOutput {
  std::function<void(const std::string&)> print{};    // text as it is (standard output)
  std::function<void(const std::string&)> success{};  // "✓ …" line
  std::function<void(const std::string&)> warn{};     // "! …" line
  std::function<void(const std::string&)> error{};    // "✗ …" line (standard error)
  // A wait for a service under way, for a progress line: what is awaited and its state so far,
  // given again as it changes; "" when the wait is over. Called only while the current step's
  // header stands unfinished on standard output, and never between two prints of the run.
  std::function<void(const std::string&)> waiting{};
};

struct SetupInstanceEnv {
  std::string home{};  // empty: the home folder of this account
  base::Clock clock = base::Clock::real();
  // The tool that runs `setup chat`; empty: ~/.local/bin/vandu.
  std::string vanduBinary{};
  // The probes of the verify step's polls; empty: `systemctl --user is-active <unit>` (output
  // trimmed) and a non-empty output of `fuser 42000/tcp`. Tests of the bounds put quick ones here.
  std::function<std::string(const std::string& unit)> verifyActive{};
  std::function<bool()> portInUse{};
};

// The whole run. When services are not ready, the warning "some services not ready — check logs"
// is followed by one line per service that is not running (VanduChat's port counts as one, inside
// the gateway) with the command that shows its log. Throws "get home dir: …", the inputs' read error, or (after an error line) the
// openclaw.json or auth-profiles write error.
void runSetupInstance(const std::string& trustedProxy, const SetupInstanceEnv& env, const SetupInstanceOutput& out);

// The web-chat plugin, hook, Caddy route and openclaw.json entry are all in place.
bool chatAlreadyConfigured(const std::string& home);

// Renames a legacy ~/package.json whose package name is "openclaw" to "vandu-workspace-api".
// Errors: "read package.json: …", "rewritten package.json failed json validation: …",
// "rewritten package.json has unexpected name: %q", "write package.json: …".
bool fixHomePackageJsonNameCollision(const std::string& home);

// The names of the eleven timings, in order.
const std::vector<std::string>& setupTimingNames();

}  // namespace vandu::lifecycle
