// The automatic fixes that every metrics push runs first, and the repair statistics of the last
// 24 hours it reports. The fixes: stale Telegram update-offset files are removed (and the gateway
// restarted), an enabled but stopped gateway is started, oversized main-agent transcripts that
// keep the agent stuck are moved aside, and a stopped local Caddy gets the guarded auto-heal.
// Every step records what it saw and did through the RepairLogFunc.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.hpp"
#include "caddy/caddy_autoheal.hpp"

namespace vandu::repair {

// One update-offset file looked at: its path, time of last change (zero when it could not be
// examined), action "removed", "kept_fresh", "remove_error" or "stat_error", and the error text
// of the two error actions.
struct offsetDecision {
  std::string Path;
  std::optional<base::Time> Mtime;
  std::string Action;
  std::string Err;
};

// Looks at <dir>/update-offset-*.json (names in order) and removes those last changed before
// now - maxAge.
std::vector<offsetDecision> pruneStaleOffsets(const std::string& dir, std::chrono::seconds maxAge,
                                              const base::Time& now = base::now());

// One object per decision: path (the file name), action, and mtime (RFC 3339 UTC) and age_hours
// ("%.2f") when known, error when there is one.
nlohmann::json decisionsAsData(const std::vector<offsetDecision>& decisions, const base::Time& now = base::now());

// The fixes applied, in order, and the Caddy auto-heal's state. Never fails.
struct AutoFixResult {
  std::vector<std::string> Fixes;
  std::string CaddyAutoHealState;
};
AutoFixResult runAutoFixes(const std::string& home, const caddy::RepairLogFunc& log,
                           const base::Clock& clock = base::Clock::real());

// Counts over the repair-events and setup-events files of the event log of today and yesterday
// (UTC) in baseDir, for entries stamped at or after now - 24 h: gateway restarts (and the newest
// one's time) and, in repair-events only, warnings and errors.
struct repairEventStats {
  long long GatewayRestarts = 0;
  long long WarnEvents = 0;
  std::optional<base::Time> LastRestartAt;
};
repairEventStats collectRepairEventStats(const std::string& baseDir, const base::Time& now);

}  // namespace vandu::repair
