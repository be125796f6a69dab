// The phase-log follower of the long-running repair and update triggers (`instance magic-fix`,
// `fix`, `fix-telegram`, `update-openclaw`): snapshot the phase's log, trigger the job, then
// poll the log every 2 s for at most 5 minutes, printing each new entry, until an entry of this
// run reports the end. The clock comes from the run context, so tests run in milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/instances.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// What one follower watches for and prints.
struct PhaseFollow {
  std::string phase;          // "self_repair", "fix_telegram", "update_openclaw"
  std::string heading;        // printed in cyan before following
  std::string successPrefix;  // an entry starting with this ends the run as finished
  std::string failurePrefix;  // … as failed
  std::string successLine;
  std::string failureLine;
  std::string timeoutLine;
  // How the end is found. false: the first entry of this run, in reply order, that starts with
  // either prefix decides. true: the run ends when an entry printed in this tick starts with
  // either prefix, and it failed when any of those starts with the failure prefix.
  bool judgeWholeTick = false;
};

extern const PhaseFollow kMagicFixFollow;
extern const PhaseFollow kFixTelegramFollow;
extern const PhaseFollow kUpdateOpenClawFollow;

// A read of the log every `interval`, for at most `limit` in all.
struct FollowTiming {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
};

enum class FollowOutcome { Finished, Failed, TimedOut };

// Reads the phase's entries (throws on failure).
using PhaseLogReader = std::function<std::vector<api::InstanceLog>()>;

// What one tick found: whether the run ended, and how.
std::optional<FollowOutcome> judgeTick(const PhaseFollow& follow,
                                       const std::vector<api::InstanceLog>& reply,
                                       const std::vector<const api::InstanceLog*>& printedThisTick,
                                       const std::set<std::string>& snapshot);

// Follows the log after the trigger: prints new entries (newest last) on standard output and the
// closing line (success, failure or time-out), and returns the outcome. Failed reads are skipped.
// Waits and measures with the context's clock.
FollowOutcome followPhaseLog(const RunContext& ctx, const PhaseFollow& follow, const PhaseLogReader& read,
                             const std::set<std::string>& snapshot, const FollowTiming& timing = {});

// The whole procedure inside the approval gate: snapshot, `trigger`, then (in table mode) the
// heading and the follow. Under -o json prints the trigger's reply and returns none.
std::optional<FollowOutcome> runRemoteFollow(const RunContext& ctx, const std::string& id,
                                             const PhaseFollow& follow,
                                             const std::function<std::string()>& trigger,
                                             const FollowTiming& timing = {});

// `instance magic-fix` (and its old name `fix`) on a resolved instance.
std::optional<FollowOutcome> runRemoteMagicFix(const RunContext& ctx, const std::string& id,
                                               const FollowTiming& timing = {});

}  // namespace vandu::commands
