// The phase-log follower shared by the repair and update triggers.
#include "commands/instance/phase_follower.hpp"

#include <fmt/format.h>

#include "api/instances.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Starts a job on the service and follows its phase log until an end line or a time limit.
// runRemoteFollow records the ids of existing entries, fires the trigger and then calls
// followPhaseLog, which polls, prints entries not seen before and asks judgeTick whether the job
// is over. The snapshot must be taken before the trigger, because it is what separates this run
// from earlier ones. Each PhaseFollow constant supplies the phase, the message prefixes that mark
// the end and the lines to print.
const PhaseFollow kMagicFixFollow{
    .phase = "self_repair",
    .heading = "Magic fix enqueued — polling for progress...",
    .successPrefix = "Repair complete",
    .failurePrefix = "Repair failed",
    .successLine = "Magic fix finished",
    .failureLine = "Magic fix failed",
    .timeoutLine = "Timed out waiting for repair to complete (5 min)",
};

const PhaseFollow kFixTelegramFollow{
    .phase = "fix_telegram",
    .heading = "Telegram fix enqueued — polling for progress...",
    .successPrefix = "Fix complete",
    .failurePrefix = "Fix failed",
    .successLine = "Telegram fix finished",
    .failureLine = "Telegram fix failed",
    .timeoutLine = "Timed out waiting for fix to complete (5 min)",
};

// The only one of the three with judgeWholeTick set, so a failure line outweighs a success line
// that arrives in the same poll.
const PhaseFollow kUpdateOpenClawFollow{
    .phase = "update_openclaw",
    .heading = "OpenClaw update enqueued — polling for progress...",
    .successPrefix = "Update complete",
    .failurePrefix = "Update failed",
    .successLine = "OpenClaw update finished",
    .failureLine = "OpenClaw update failed",
    .timeoutLine = "Timed out waiting for update to complete (5 min)",
    .judgeWholeTick = true,
};

namespace {

// A message shorter than the prefix is simply no match: "Fix" against "Fix failed" compares
// unequal and does not throw.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void printEntry(const base::IO& io, std::ostream& out, const api::InstanceLog& e) {
  std::string icon = e.LogType == "error" ? output::Red.render("✗", io.color()) : output::Green.render("✓", io.color());
  std::string message = output::OutsideText(io, e.Message);
  out << fmt::format("  {} {}\n", icon, message);
}

}  // namespace

// Has two modes. With judgeWholeTick it looks at all entries printed in this poll, and a single
// failure decides. Otherwise it goes through the reply in its own order and the first end line
// outside the snapshot decides, so with a success ahead of a failure the job counts as finished.
// No value means keep polling.
std::optional<FollowOutcome> judgeTick(const PhaseFollow& follow,
                                       const std::vector<api::InstanceLog>& reply,
                                       const std::vector<const api::InstanceLog*>& printedThisTick,
                                       const std::set<std::string>& snapshot) {
  if (follow.judgeWholeTick) {
    bool ended = false, failed = false;
    for (const auto* e : printedThisTick) {
      if (startsWith(e->Message, follow.failurePrefix)) ended = failed = true;
      else if (startsWith(e->Message, follow.successPrefix)) ended = true;
    }
    if (!ended) return std::nullopt;
    return failed ? FollowOutcome::Failed : FollowOutcome::Finished;
  }
  for (const auto& e : reply) {
    // Without this check the "Repair complete" of last week's run would end the new one at its
    // first poll.
    if (snapshot.count(e.ID)) continue;
    if (startsWith(e.Message, follow.successPrefix)) return FollowOutcome::Finished;
    if (startsWith(e.Message, follow.failurePrefix)) return FollowOutcome::Failed;
  }
  return std::nullopt;
}

FollowOutcome followPhaseLog(const RunContext& ctx, const PhaseFollow& follow, const PhaseLogReader& read,
                             const std::set<std::string>& snapshot, const FollowTiming& timing) {
  const base::Clock& clock = ctx.clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Starts as a copy so that old entries are not printed; it grows with each poll, while snapshot
  // itself stays unchanged for judgeTick.
  std::set<std::string> seen = snapshot;
  const auto deadline = clock.now() + timing.limit;
  auto nextTick = clock.now() + timing.interval;

  for (;;) {
    // Wait for whichever comes first, the next tick or the deadline.
    auto wake = std::min(nextTick, deadline);
    auto t = clock.now();
    if (wake > t) clock.sleep(duration_cast<milliseconds>(wake - t));
    // Checked only between polls: a read that runs past the deadline is still printed and judged,
    // and an end line found in it counts.
    if (clock.now() >= deadline) {
      output::Warn(ctx.io, follow.timeoutLine);
      return FollowOutcome::TimedOut;
    }

    std::vector<api::InstanceLog> reply;
    bool readOK = true;
    try {
      reply = read();
    } catch (const std::exception&) {
      readOK = false;  // a failed read skips this tick
    }
    if (readOK) {
      std::vector<const api::InstanceLog*> printed;
      for (auto it = reply.rbegin(); it != reply.rend(); ++it) {
        // insert reports whether the id is new, so an entry that returns in every poll is printed
        // once.
        if (seen.insert(it->ID).second) {
          printEntry(ctx.io, ctx.io.out(), *it);
          // The pointers refer into reply, which is not changed until this round is over.
          printed.push_back(&*it);
        }
      }
      ctx.io.out().flush();
      if (auto outcome = judgeTick(follow, reply, printed, snapshot)) {
        ctx.io.out() << "\n";
        if (*outcome == FollowOutcome::Finished) {
          output::Success(ctx.io, follow.successLine);
        } else {
          output::Error(ctx.io, follow.failureLine);
        }
        return *outcome;
      }
    }

    // Like a ticker: a read that overran the interval leaves one tick waiting, which fires at
    // once; further missed ticks are not made up.
    nextTick += timing.interval;
    auto after = clock.now();
    // With a 2 s interval, a read that starts at 2 s and ends at 7 s leaves the next tick at 4 s;
    // it is moved to 7 s, fires at once, and the one after it is due at 9 s.
    if (nextTick < after) {
      nextTick = after;
    }
  }
}

std::optional<FollowOutcome> runRemoteFollow(const RunContext& ctx, const std::string& id,
                                             const PhaseFollow& follow,
                                             const std::function<std::string()>& trigger,
                                             const FollowTiming& timing) {
  std::optional<FollowOutcome> outcome;
  PhaseLogReader read = [&] { return api::GetInstanceLogsByPhase(*ctx.client, id, follow.phase); };
  // Lookup of old entries, trigger and polling all run inside the confirmation. Under JSON the
  // reply is printed and nothing is followed, so the function returns no value.
  gate::withConfirmation(ctx.client, [&] {
    std::set<std::string> snapshot;
    try {
      for (const auto& e : read()) snapshot.insert(e.ID);
    } catch (const std::exception&) {
      snapshot.clear();  // a failed snapshot leaves the set empty
    }
    std::string reply = trigger();
    if (ctx.json) {
      output::PrintRawJSON(ctx.io, reply);
      return std::string();
    }
    auto& out = ctx.io.out();
    out << output::Cyan.render(follow.heading, ctx.io.color()) << "\n\n";
    out.flush();
    outcome = followPhaseLog(ctx, follow, read, snapshot, timing);
    return std::string();
  }, ctx.clock);
  return outcome;
}

// Supplies the magic-fix description and trigger; the caller's timing is passed through unchanged.
std::optional<FollowOutcome> runRemoteMagicFix(const RunContext& ctx, const std::string& id,
                                               const FollowTiming& timing) {
  return runRemoteFollow(ctx, id, kMagicFixFollow, [&] { return api::SelfRepair(*ctx.client, id); },
                         timing);
}

}  // namespace vandu::commands
