// The automatic fixes and the repair statistics; see auto_fixes.hpp.
#include "repair/auto_fixes.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/systemd.hpp"
#include "openclaw/agent_files.hpp"

namespace vandu::repair {

using caddy::CaddyHealOutcome;
using caddy::RepairLogFunc;
using caddy::healLocalCaddy;
using openclaw::agentSessionsDir;
using openclaw::kStuckSessionBytes;
using openclaw::moveAsideOversized;

namespace fs = std::filesystem;

namespace {

// Keeps the nanoseconds, so the age check in pruneStaleOffsets compares more finely than whole
// seconds.
base::Time mtimeOf(const struct stat& st) {
  base::Time t;
  t.unixSeconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return t;
}

std::string rfc3339Seconds(base::Time t) {
  t = base::inUTC(t);
  // Drops the fraction instead of rounding: 12:00:05.9 is written as 12:00:05.
  t.nanos = 0;
  return base::formatRFC3339(t);
}

// Sorted names in `dir` that start with `prefix` and end with `suffix`.
std::vector<std::string> listMatching(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened, such as one that does not exist, gives
  // an empty list instead of an exception. The names are gathered before the callers remove or
  // move files, so those changes do not disturb the iteration.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: "aba" would otherwise match
    // prefix "ab" with suffix "ba".
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      out.push_back(name);
    }
  }
  // Directory order is unspecified; sorting gives decisions and log entries a steady order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Records one decision for each matching file. A failed stat or unlink becomes an error decision
// and the loop goes on, so one bad file does not keep the others from being handled.
std::vector<offsetDecision> pruneStaleOffsets(const std::string& dir, std::chrono::seconds maxAge,
                                              const base::Time& now) {
  std::vector<offsetDecision> decisions;
  const base::Time cutoff = base::add(now, -maxAge);
  for (const std::string& name : listMatching(dir, "update-offset-", ".json")) {
    offsetDecision d;
    d.Path = dir + "/" + name;
    struct stat st {};
    if (::stat(d.Path.c_str(), &st) != 0) {
      d.Action = "stat_error";
      d.Err = fmt::format("stat {}: {}", d.Path, base::errnoText(errno));
    } else {
      // Set before the age test, so a file that could not be removed still reports its time; only
      // stat_error leaves it unset.
      d.Mtime = mtimeOf(st);
      // A file exactly maxAge old is kept. With now at noon and 24 hours, one changed at noon
      // yesterday stays and one changed a second earlier goes.
      if (*d.Mtime < cutoff) {
        if (::unlink(d.Path.c_str()) == 0) {
          d.Action = "removed";
        } else {
          d.Action = "remove_error";
          d.Err = fmt::format("remove {}: {}", d.Path, base::errnoText(errno));
        }
      } else {
        d.Action = "kept_fresh";
      }
    }
    decisions.push_back(std::move(d));
  }
  return decisions;
}

nlohmann::json decisionsAsData(const std::vector<offsetDecision>& decisions, const base::Time& now) {
  // Starts as an array so that no decisions give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : decisions) {
    nlohmann::json o = {{"path", fs::path(d.Path).filename().string()}, {"action", d.Action}};
    if (d.Mtime) {
      o["mtime"] = rfc3339Seconds(*d.Mtime);
      // Fractional hours, written as a string below: 90 minutes become "1.50". A file time later
      // than now gives a negative age.
      double hours = std::chrono::duration<double, std::ratio<3600>>(base::sub(now, *d.Mtime)).count();
      o["age_hours"] = fmt::format("{:.2f}", hours);
    }
    if (!d.Err.empty()) o["error"] = d.Err;
    out.push_back(std::move(o));
  }
  return out;
}

// Runs the fixes in a fixed order: offset files, gateway, transcripts, Caddy. The gateway state is
// queried after a possible restart, so the check sees what that restart led to. A failed systemctl
// call is logged and the later steps still run.
AutoFixResult runAutoFixes(const std::string& home, const RepairLogFunc& log, const base::Clock& clock) {
  AutoFixResult result;
  const auto started = clock.now();
  log("auto_fixes_started", "info", {{"home", home}});

  // Stale Telegram update offsets make the bot skip or replay messages after a restart.
  const std::string offsetDir = home + "/.openclaw/telegram";
  auto decisions = pruneStaleOffsets(offsetDir, std::chrono::hours(24), base::fromTimePoint(clock.wallNow()));
  long long removed = 0, fresh = 0;
  bool failed = false;
  for (const auto& d : decisions) {
    if (d.Action == "removed") ++removed;
    else if (d.Action == "kept_fresh") ++fresh;
    else failed = true;
  }
  // An error outranks a removal: three files removed and one failed logs "error", not "warn".
  log("offset_scan", failed ? "error" : removed > 0 ? "warn" : "info",
      {{"dir", offsetDir},
       {"max_age_hours", 24},
       {"found", decisions.size()},
       {"removed", removed},
       {"kept_fresh", fresh},
       {"details", decisionsAsData(decisions, base::fromTimePoint(clock.wallNow()))}});
  // Only an actual removal calls for a restart; a scan with nothing but errors leaves the gateway
  // running as it is.
  if (removed > 0) {
    const std::string reason = "stale_telegram_offsets_removed";
    log("gateway_restart_attempt", "warn", {{"reason", reason}, {"removed_count", removed}});
    base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"restart", "openclaw-gateway.service"}));
    if (!r.failure.empty()) {
      log("gateway_restart_failed", "error", {{"reason", reason}, {"error", r.failure}});
    } else {
      log("gateway_restart_ok", "warn", {{"reason", reason}});
    }
    result.Fixes.push_back(fmt::format("Removed {} stale offset files (>24h) + restarted gateway", removed));
  }

  // A gateway that is enabled but stopped.
  std::string enabled(base::trimSpace(base::runOutcome(host::systemctlUserArgv({"is-enabled", "openclaw-gateway.service"})).output));
  std::string active(base::trimSpace(base::runOutcome(host::systemctlUserArgv({"is-active", "openclaw-gateway.service"})).output));
  log("gateway_state_check", "info", {{"enabled", enabled}, {"active", active}});
  // A unit in another enablement state, such as "disabled" or "masked", is left stopped, so a
  // deliberate shutdown is not undone.
  if (enabled == "enabled" && (active == "inactive" || active == "failed")) {
    log("gateway_start_attempt", "warn", {{"reason", "enabled_but_inactive"}, {"enabled", enabled}, {"active", active}});
    base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"start", "openclaw-gateway.service"}));
    if (!r.failure.empty()) {
      log("gateway_start_failed", "error", {{"error", r.failure}});
    } else {
      log("gateway_start_ok", "warn", nullptr);
      result.Fixes.push_back("Restarted stopped gateway (was enabled but inactive)");
    }
  } else if (enabled == "enabled" && active != "active") {
    // Reached by states such as "activating" or "deactivating", and also by empty output. It is
    // only logged.
    log("gateway_state_transient", "info",
        {{"enabled", enabled}, {"active", active}, {"action", "no-op (transient state, will recheck on next tick)"}});
  }

  // Transcripts so large that OpenClaw's compaction hangs. They are moved into "oversized/"
  // beside them rather than deleted: the conversation stays on the machine.
  const std::string sessions = agentSessionsDir(home);
  long long stuck = 0;
  // The listing does not descend into subdirectories, so transcripts already in "oversized/" are
  // not picked up again.
  for (const std::string& name : listMatching(sessions, "", ".jsonl")) {
    const std::string path = sessions + "/" + name;
    struct stat st {};
    // A size exactly at the limit is not stuck. Directories and other special files are passed
    // over, even with a matching name.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kStuckSessionBytes) continue;
    // Integer division rounds down, so 5767168 bytes (5.5 MiB) show as 5.
    long long sizeMB = static_cast<long long>(st.st_size / 1048576);
    log("stuck_session_detected", "warn", {{"path", name}, {"size_mb", sizeMB}});
    // Counted before the move is tried, so stuck_found includes transcripts that could not be
    // moved.
    ++stuck;
    // Caught for each file, so a failed move does not stop the remaining transcripts or the Caddy
    // step.
    try {
      std::string movedTo = moveAsideOversized(path);
      log("stuck_session_removed", "warn", {{"path", name}, {"size_mb", sizeMB}, {"moved_to", movedTo}});
      result.Fixes.push_back(fmt::format("Cleared stuck session {} ({}MB)", name, sizeMB));
    } catch (const std::exception& e) {
      log("stuck_session_remove_failed", "error", {{"path", name}, {"error", e.what()}});
    }
  }

  CaddyHealOutcome caddy = healLocalCaddy(home, log, clock);
  // An empty description means there is no fix to list; the state is passed on either way.
  if (!caddy.Description.empty()) result.Fixes.push_back(caddy.Description);
  result.CaddyAutoHealState = caddy.State;

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  // "fixes" is null, not an empty array, when nothing was fixed.
  log("auto_fixes_completed", "info",
      {{"fix_count", result.Fixes.size()},
       {"elapsed_ms", elapsed},
       {"fixes", result.Fixes.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.Fixes)},
       {"offset_found", decisions.size()},
       {"stuck_found", stuck},
       {"caddy_state", caddy.State}});
  return result;
}

repairEventStats collectRepairEventStats(const std::string& baseDir, const base::Time& now) {
  repairEventStats stats;
  const base::Time since = base::add(now, -std::chrono::hours(24));
  // The 24 hour window always begins on the previous UTC day, so two dates cover it: at 10:00 on 2
  // May it starts at 10:00 on 1 May.
  const std::string dates[] = {base::formatClock(base::inUTC(now), "%Y-%m-%d"),
                               base::formatClock(base::inUTC(since), "%Y-%m-%d")};
  for (const char* prefix : {"repair-events", "setup-events"}) {
    const bool repair = std::string_view(prefix) == "repair-events";
    for (const std::string& date : dates) {
      std::ifstream in(fmt::format("{}/{}-{}.log", baseDir, prefix, date), std::ios::binary);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() > 1024 * 1024) break;  // a line beyond 1 MiB ends the reading of the file
        auto entry = base::tryParseJSON(line);
        // Lines that are not a JSON object, such as one cut short while being written, are skipped
        // and the reading goes on.
        if (!entry || !entry->is_object()) continue;
        auto ts = entry->find("ts");
        if (ts == entry->end() || !ts->is_string()) continue;
        auto when = base::tryParseRFC3339(ts->get<std::string>());
        // The day files reach back further than the window, so each entry is checked by its own
        // stamp. An entry exactly 24 hours old counts.
        if (!when || *when < since) continue;
        // Gives an empty string for a missing or non-string member, so an odd entry simply matches
        // nothing below.
        auto text = [&](const char* key) {
          auto it = entry->find(key);
          return it != entry->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string level = base::toLower(text("level"));
        // Independent of the restart count: a gateway_restart_ok entry at level "warn" in
        // repair-events raises both counters.
        if (repair && (level == "warn" || level == "error")) ++stats.WarnEvents;
        bool restart = text("event") == "gateway_restart_ok";
        // An auto_fix entry counts as a restart by its wording. The search is case-sensitive: it
        // finds "... + restarted gateway" from runAutoFixes but not "Restarted stopped gateway
        // ...". Rewording the first text there would change this count.
        if (!restart && repair && text("event") == "auto_fix") {
          auto data = entry->find("data");
          if (data != entry->end() && data->is_object()) {
            auto d = data->find("description");
            restart = d != data->end() && d->is_string() &&
                      d->get<std::string>().find("restarted gateway") != std::string::npos;
          }
        }
        if (restart) {
          ++stats.GatewayRestarts;
          // Files are read by prefix and then today before yesterday, not in time order, so the
          // newest stamp is kept by comparison.
          if (!stats.LastRestartAt || *when > *stats.LastRestartAt) stats.LastRestartAt = *when;
        }
      }
    }
  }
  return stats;
}

}  // namespace vandu::repair
