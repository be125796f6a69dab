// The local Caddy's state for the metrics push, and its guarded auto-heal: a stopped user
// caddy.service is started at most once an hour, never with a Caddyfile that does not validate,
// never after three failed attempts in a row (until a success or a running Caddy clears the
// count), and never while the operator's opt-out file ~/.vandu/no-auto-heal-caddy exists. Every
// decision that skips or acts is recorded as a repair entry through the given RepairLogFunc.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace vandu::caddy {

// Records one repair entry: event, level ("info", "warn", "error") and a JSON object of data.
using RepairLogFunc =
    std::function<void(const std::string& event, const std::string& level, const nlohmann::json& data)>;

inline constexpr int kCaddyCooldownMinutes = 60;
inline constexpr int kCaddyMaxFailures = 3;

// Both booleans stay absent when the user Caddy unit is not installed.
struct caddyState {
  std::optional<bool> Active;
  std::optional<bool> Listening3080;
};

// Active: `systemctl --user is-active caddy.service` says "active" or port 3080 listens.
caddyState collectCaddyState(const std::string& home);

// The facts the auto-heal decides on.
struct caddyAutoHealInputs {
  bool UnitFileExists = false;
  bool OptOutFileExists = false;
  bool IsActive = false;
  bool IsEnabled = false;
  bool CooldownActive = false;
  int FailureCount = 0;
  bool CaddyfileExists = false;
};

// The rows of the decision, in the order they are tried.
enum class CaddyHealDecision {
  NoUnit,       // no user unit: nothing
  OptOut,       // the operator opted out
  NotEnabled,   // the unit is not "enabled": never started (a running Caddy clears the count)
  Active,       // running: the count is cleared
  Cooldown,     // the last attempt is less than an hour old
  GaveUp,       // three failed attempts in a row
  NoCaddyfile,  // nothing to start with
  Attempt,      // start it
};
CaddyHealDecision decideCaddyAutoHeal(const caddyAutoHealInputs& in);

// The auto-heal: returns (state, fix description). The state is "skipped_optout",
// "skipped_cooldown", "failed_3x", "skipped_invalid_config" or empty; a start attempt says in
// the description what happened. Never fails.
struct CaddyHealOutcome {
  std::string State;
  std::string Description;
};
CaddyHealOutcome healLocalCaddy(const std::string& home, const RepairLogFunc& log,
                                const base::Clock& clock = base::Clock::real());

// `systemctl --user is-active caddy.service` (output and errors together, trimmed) is "active".
bool isCaddyUserActive();

// The consecutive failed attempts in ~/.vandu/caddy-autoheal-failures; 0 when missing,
// unreadable, not an integer or negative.
int readCaddyFailureCount(const std::string& home);
// Adds one to that count (write errors are ignored).
void incrementCaddyFailureCount(const std::string& home);

}  // namespace vandu::caddy
