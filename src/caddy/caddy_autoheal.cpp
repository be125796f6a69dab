// The Caddy auto-heal; see caddy_autoheal.hpp.
#include "caddy/caddy_autoheal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/repair_tools.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::caddy {

using host::runLocal;

namespace {

using base::trimSpace;

// The three marker files are read differently: the opt-out counts by existing at all, the last
// attempt by its modification time, and the failures file by the number in it.
struct Paths {
  std::string unit, optOut, lastAttempt, failures, caddyfile;
  explicit Paths(const std::string& home)
      : unit(home + "/.config/systemd/user/caddy.service"),
        optOut(identity::vanduPath(home, "no-auto-heal-caddy")),
        lastAttempt(identity::vanduPath(home, "caddy-autoheal-last-attempt")),
        failures(identity::vanduPath(home, "caddy-autoheal-failures")),
        caddyfile(home + "/Caddyfile") {}
};

// Writes a marker under ~/.vandu (made through its owner when missing); errors are ignored.
void writeMarker(const std::string& path, const std::string& text) {
  try {
    identity::ensureFolderOf(path, 0755);
    // A marker lost in a crash costs one cooldown or one count at most, so the write skips the
    // fsync.
    base::atomicWrite(path, text, 0644, {.keepExistingMode = false, .fsync = false});
  } catch (const std::exception&) {
  }
}

// A missing file reads as zero failures, so deleting it resets the count, and an unlink that finds
// nothing to delete needs no handling.
void removeFailures(const Paths& p) { ::unlink(p.failures.c_str()); }

// Minutes since the marker's last change, when it can be examined.
std::optional<double> minutesSince(const std::string& path, const base::Clock& clock) {
  struct stat st {};
  // Without a marker there is no age and so no cooldown: a first attempt is not held back.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The 60-second ratio keeps fractions of a minute: a marker changed 90 seconds ago gives 1.5.
  return std::chrono::duration<double, std::ratio<60>>(clock.wallNow() - changed).count();
}

std::string lastBytes(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Validates, marks the attempt, starts the unit, then verifies it. The outcome's first text is a
// skip code for when no start was tried, the second a message for when one was.
CaddyHealOutcome startAttempt(const Paths& p, const caddyAutoHealInputs& in, const std::string& home,
                              const RepairLogFunc& log, const base::Clock& clock) {
  base::RunOptions combined;
  combined.combineOutput = true;
  readWithServiceEnvironment(combined, p.caddyfile, base::tryReadFile(p.caddyfile).value_or(""));
  base::RunOutcome validate = base::runOutcome({"caddy", "validate", "--config", p.caddyfile}, combined);
  // Returning before the marker is written means a refused Caddyfile starts no cooldown and adds
  // no failure, so a corrected file can be tried on the next run.
  if (!validate.ok) {
    log("caddy_validate_failed", "warn", {{"error", validate.failure}, {"output", lastBytes(validate.output, 400)}});
    return {"skipped_invalid_config", ""};
  }

  base::Time now = base::inUTC(base::fromTimePoint(clock.wallNow()));
  now.nanos = 0;
  // Written before the start, so the cooldown also holds when the start fails or this process dies
  // during it.
  writeMarker(p.lastAttempt, base::formatRFC3339(now));
  log("caddy_start_attempt", "warn", {{"reason", "enabled_but_inactive"}, {"consecutive_failures", in.FailureCount}});

  std::string failure = base::runOutcome(host::systemctlUserArgv({"start", "caddy.service"}), combined).failure;
  if (!failure.empty()) {
    incrementCaddyFailureCount(home);
    log("caddy_start_failed", "error", {{"phase", "systemctl_start"}, {"error", failure}});
    return {"", "Caddy auto-heal: systemctl start returned error (failure count incremented)"};
  }

  std::string state =
      waitForCaddyActive(host::systemctlUserShell({"is-active", "caddy.service"}) + " 2>/dev/null", clock);
  // An active unit alone does not prove that the port is served, so both must hold before the
  // failure count is cleared.
  if (state == "active" && caddyListening(kCaddyPort)) {
    removeFailures(p);
    log("caddy_start_ok", "warn", {{"reason", "enabled_but_inactive"}});
    return {"", "Restarted local Caddy (was inactive, :3080 now listening)"};
  }
  // One increment covers both remaining outcomes; the state below only picks the log phase and the
  // message.
  incrementCaddyFailureCount(home);
  if (state == "active") {
    log("caddy_start_failed", "error", {{"phase", "verify_listener"}, {"reason", "no_listener_3080_after_start"}});
    return {"", "Caddy auto-heal: active but :3080 has no listener"};
  }
  log("caddy_start_failed", "error", {{"phase", "wait_active"}, {"state", state}});
  return {"", "Caddy auto-heal: started but never reached active state"};
}

}  // namespace

caddyState collectCaddyState(const std::string& home) {
  caddyState s;
  if (!base::pathExists(Paths(home).unit)) return s;
  bool listening = caddyListening(kCaddyPort);
  s.Listening3080 = listening;
  // A listener on the port counts as active even when the user unit is not, as with a Caddy
  // started outside systemd.
  s.Active = isCaddyUserActive() || listening;
  return s;
}

bool isCaddyUserActive() {
  base::RunOptions o;
  o.combineOutput = true;
  try {
    // Only the exact word counts: "activating", "failed" or an error text mixed into the output
    // all give false.
    return trimSpace(host::systemctlUser({"is-active", "caddy.service"}, o).out) == "active";
  } catch (const std::exception&) {
    return false;
  }
}

// Anything but a whole non-negative number reads as 0: "2\n" and "+2" give 2, while "2x", "-1", an
// empty file or an overflowing number give 0.
int readCaddyFailureCount(const std::string& home) {
  auto text = base::tryReadFile(Paths(home).failures);
  if (!text) return 0;
  std::string_view t = trimSpace(*text);
  // from_chars accepts no leading plus sign, so it is dropped first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0) return 0;
  return n;
}

void incrementCaddyFailureCount(const std::string& home) {
  writeMarker(Paths(home).failures, std::to_string(readCaddyFailureCount(home) + 1));
}

// The order decides which reason wins. Active comes before the cooldown and the failure limit, so
// a running Caddy is never reported as waiting or given up; a cooldown in turn hides a reached
// limit until it has passed.
CaddyHealDecision decideCaddyAutoHeal(const caddyAutoHealInputs& in) {
  if (!in.UnitFileExists) return CaddyHealDecision::NoUnit;
  if (in.OptOutFileExists) return CaddyHealDecision::OptOut;
  if (!in.IsEnabled) return CaddyHealDecision::NotEnabled;
  if (in.IsActive) return CaddyHealDecision::Active;
  if (in.CooldownActive) return CaddyHealDecision::Cooldown;
  if (in.FailureCount >= kCaddyMaxFailures) return CaddyHealDecision::GaveUp;
  if (!in.CaddyfileExists) return CaddyHealDecision::NoCaddyfile;
  return CaddyHealDecision::Attempt;
}

CaddyHealOutcome healLocalCaddy(const std::string& home, const RepairLogFunc& log, const base::Clock& clock) {
  const Paths p(home);
  caddyAutoHealInputs in;
  in.UnitFileExists = base::pathExists(p.unit);
  in.OptOutFileExists = base::pathExists(p.optOut);
  // Without a unit the decision is NoUnit whatever these two say, so systemctl and the port are
  // not asked.
  if (in.UnitFileExists) {
    in.IsActive = isCaddyUserActive() || caddyListening(kCaddyPort);
    in.IsEnabled =
        trimSpace(runLocal(host::systemctlUserShell({"is-enabled", "caddy.service"}) + " 2>/dev/null")) == "enabled";
  }
  auto age = minutesSince(p.lastAttempt, clock);
  // An age equal to the limit is already outside the cooldown.
  in.CooldownActive = age && *age < kCaddyCooldownMinutes;
  in.FailureCount = readCaddyFailureCount(home);
  in.CaddyfileExists = base::pathExists(p.caddyfile);

  switch (decideCaddyAutoHeal(in)) {
    case CaddyHealDecision::NoUnit:
    case CaddyHealDecision::NoCaddyfile:
      return {};
    case CaddyHealDecision::OptOut:
      // The opt-out is worth logging only while Caddy is down, when it really holds back a start.
      if (in.IsActive) return {};
      log("caddy_autoheal_skipped_user_optout", "warn",
          {{"reason", "operator opt-out file present"}, {"file", p.optOut}});
      return {"skipped_optout", ""};
    case CaddyHealDecision::NotEnabled:
      if (in.IsActive) removeFailures(p);
      return {};
    case CaddyHealDecision::Active:
      // Seeing Caddy up clears the count, so the limit applies to failures in a row, and a Caddy
      // started by hand ends the given-up state.
      removeFailures(p);
      return {};
    case CaddyHealDecision::Cooldown: {
      // Examined afresh for the log, so the marker may be gone by now; the age is then "unknown".
      auto now = minutesSince(p.lastAttempt, clock);
      log("caddy_autoheal_skipped_cooldown", "info",
          {{"last_attempt_age_minutes", now ? fmt::format("{:.1f}", *now) : std::string("unknown")},
           {"cooldown_minutes", kCaddyCooldownMinutes}});
      return {"skipped_cooldown", ""};
    }
    case CaddyHealDecision::GaveUp:
      log("caddy_autoheal_giving_up", "warn",
          {{"consecutive_failures", in.FailureCount},
           {"max", kCaddyMaxFailures},
           {"hint", "manual fix required — successful start clears counter"}});
      return {"failed_3x", ""};
    case CaddyHealDecision::Attempt:
      return startAttempt(p, in, home, log, clock);
  }
  return {};
}

}  // namespace vandu::caddy
