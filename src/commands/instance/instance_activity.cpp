// `vandu instance activity`: the instance record's activity times, counters and usage, an
// optional probe of the gateway log tail and session files, and the inactivity verdict.
#include "base/json.hpp"
#include "commands/instance/instance_activity.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "api/api_error.hpp"
#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "output/fmt_duration.hpp"
#include "commands/context.hpp"
#include "openclaw/gateway_log.hpp"
#include "commands/instance/probe.hpp"
#include "commands/instance/remote_exec.hpp"
#include "commands/root.hpp"
#include "output/status_icons.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

using namespace std::chrono_literals;

// Reports how recently an instance was used and judges whether it looks abandoned.
// runInstanceActivity resolves the name, fetches and decodes the record inside the approval gate,
// then probes the machine unless told to skip it. One clock reading feeds the ages and the
// verdict, so the parts of a report agree. The data goes either to buildActivityJSON or, cleaned
// for the terminal, to renderActivity, and both paths take their verdict from computeVerdict. A
// failed probe is kept as an exception_ptr and becomes part of the report, unless it asks for
// approval.
struct ActivityOptions {
  int gatewayLines = 20;
  bool skipVM = false;
};

constexpr int kActivityRuleWidth = 41;
// Multiples of this mark the age bands of the verdict and the colours of the printed times.
constexpr auto kDay = std::chrono::hours(24);

// Writes text to standard output; on a terminal, text from outside loses its control characters
// (our own colour sequences stay).
void putActivity(const base::IO& io, const std::string& text) {
  io.out() << (io.outIsTerminal() ? output::terminalSafe(text) : text);
}

void header(const base::IO& io, const std::string& title) { putActivity(io, blockTitle(title, kActivityRuleWidth, io.color())); }

// The label column is 22 wide, the same as in printActivityTS, so values line up across the
// sections.
void fieldLine(const base::IO& io, const std::string& label, const std::string& value) {
  putActivity(io, fmt::format("  {} {}\n", base::padRight(label, 22), value));
}

// True when the error is the service asking for a human approval: such a probe failure must
// reach the approval gate instead of being shown as an unreachable instance.
bool needsApproval(const std::exception_ptr& e) {
  const auto* apiErr = findError<api::APIError>(e);
  // Status 403 alone is not enough, since a plain refusal carries it too; the message tells a
  // request for approval apart.
  return apiErr && apiErr->StatusCode == 403 && apiErr->Message == "confirmation_required";
}

void runInstanceActivity(const RunContext& ctx, const ActivityOptions& opts, const std::string& nameOrID) {
  // Resolved before entering the gate, so the callback works with a fixed id and a failure to
  // resolve is raised here.
  const std::string id = resolveInstance(ctx, nameOrID);
  gate::withConfirmation(ctx.client, [&]() -> std::string {
    std::string recordJSON;
    try {
      // The record is turned into JSON text and decoded again into the smaller activity view. The
      // two steps have their own try blocks so that the error text says whether fetching or
      // parsing failed.
      recordJSON = base::toJSONText(api::GetInstance(*ctx.client, id));
    } catch (...) {
      wrapError("failed to fetch instance data", std::current_exception());
    }
    api::InstanceActivity inst;
    try {
      inst = api::decodeInstanceActivity(recordJSON);
    } catch (...) {
      wrapError("failed to parse instance data", std::current_exception());
    }

    std::string gatewayStdout;
    std::exception_ptr gatewayErr;
    if (!opts.skipVM) {
      output::SpinWhile(ctx.io, "Fetching gateway logs from VM", [&] {
        // The exception is caught inside the spinner's callback and stored, so the spinner
        // finishes normally and the record can still be shown without the logs.
        try {
          gatewayStdout = execAndGetStdout(ctx, id, activityProbeCommand(opts.gatewayLines), 30);
        } catch (...) {
          gatewayErr = std::current_exception();
        }
      });
      // Checked before anything is printed: a request for approval leaves the callback here, and
      // no half report precedes it.
      if (gatewayErr && needsApproval(gatewayErr)) std::rethrow_exception(gatewayErr);
    }

    const base::Time now = base::inLocal(base::fromTimePoint(ctx.clock.wallNow()));
    if (ctx.json) {
      // The JSON document gets the record and probe output as they came; cleaning applies to the
      // text report alone.
      output::PrintJSON(ctx.io, buildActivityJSON(gatewayStdout, gatewayErr, inst, now));
    } else {
      // Everything shown comes from the service or the VM: cleaned once for the terminal.
      nlohmann::json shown = base::toJSON(inst);
      // Going through JSON lets one call clean the record's texts in place, instead of naming the
      // fields one by one; the typed record is then rebuilt from the result.
      output::OutsideTextIn(ctx.io, shown);
      renderActivity(ctx.io, output::OutsideText(ctx.io, gatewayStdout), gatewayErr, base::fromJSON<api::InstanceActivity>(shown), now);
    }
    return "";
  }, ctx.clock);
}

// The latest of the three activity times by instant; texts that do not read are passed over.
std::optional<base::Time> latestActivity(const api::InstanceActivity& inst) {
  std::optional<base::Time> latest;
  for (const std::string* text :
       {&inst.LastActiveAt, &inst.LastUserMessageAt, &inst.LastOpenclawActivityAt}) {
    if (text->empty()) continue;
    auto t = base::tryParseRFC3339(*text);
    // Compares instants, not texts: "2026-05-01T10:00:00+02:00" is 08:00 UTC and loses to
    // "2026-05-01T09:00:00Z", although it sorts later as text.
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

void printGatewayLogs(const base::IO& io, const std::string& gatewayStdout, const std::exception_ptr& gatewayErr) {
  header(io, "Gateway Logs (VM)");
  // With a stored error there is no output to split into sections, so one line replaces both the
  // log and the session list.
  if (gatewayErr) {
    putActivity(io, fmt::format("  {} {}\n", output::Red.render("✗", io.color()),
                    output::Gray.render("Could not fetch gateway logs (instance may be stopped)", io.color())));
    return;
  }
  const Sections sections = parseSSHSections(gatewayStdout);
  const std::string logTail(base::trimSpace(sectionText(sections, "LOG_TAIL")));
  // The literal must match the fallback text echoed by activityProbeCommand. An empty tail is
  // reported in the same way as a missing file.
  if (logTail.empty() || logTail == "no log file found") {
    putActivity(io, fmt::format("  {}\n", output::Gray.render("No gateway log files found", io.color())));
  } else {
    for (const std::string& raw : splitLines(logTail)) {
      const std::string line(base::trimSpace(raw));
      if (line.empty()) continue;
      const openclaw::GatewayLogEntry entry = openclaw::parseGatewayLogLine(line);
      // Eight blanks stand in for a missing time, the width of "12:34:56", so the level column
      // stays in place.
      const std::string time = entry.Timestamp.empty() ? std::string(8, ' ') : entry.Timestamp;
      std::string level;
      if (entry.Level == "WARN") {
        level = output::Yellow.render("WRN", io.color());
      } else if (entry.Level == "ERROR") {
        level = output::Red.render("ERR", io.color());
      } else {
        // Other levels print as three blanks, as wide as WRN and ERR, which keeps the messages
        // aligned.
        level = output::Gray.render("   ", io.color());
      }
      std::string message = entry.Message;
      // The limit counts bytes, and the dots come on top, so a shortened message has at most 103
      // bytes.
      if (message.size() > 100) message = std::string(base::cutBytes(message, 100)) + "...";
      putActivity(io, fmt::format("  {} {} {}\n", output::Gray.render(time, io.color()), level, message));
    }
  }
  const std::string sessions(base::trimSpace(sectionText(sections, "SESSIONS")));
  if (!sessions.empty() && sessions != "no sessions") {
    putActivity(io, fmt::format("\n  {}\n", output::Gray.render("Session files:", io.color())));
    for (const std::string& raw : splitLines(sessions)) {
      const std::string line(base::trimSpace(raw));
      if (line.empty()) continue;
      putActivity(io, fmt::format("    {}\n", line));
    }
  }
}

}  // namespace

// Builds one shell line whose echoed markers let parseSSHSections split the output again. Today's
// log is tried first and yesterday's next, which covers the time after midnight before a new file
// exists. The parentheses keep the fallbacks together: the last echo succeeds, so the && chain
// goes on to the sessions. `date -d yesterday` needs GNU date. The line count is an integer, so it
// needs no shell quoting.
std::string activityProbeCommand(std::int64_t lines) {
  return fmt::format(
      "echo '---LOG_TAIL---' && (tail -n {0} /tmp/openclaw/openclaw-$(date +%Y-%m-%d).log "
      "2>/dev/null || tail -n {0} /tmp/openclaw/openclaw-$(date -d yesterday +%Y-%m-%d).log "
      "2>/dev/null || echo 'no log file found') && echo '---SESSIONS---' && (ls -lt "
      "~/.openclaw/sessions/*.jsonl 2>/dev/null | head -5 || echo 'no sessions') && echo "
      "'---END---'",
      lines);
}

// Turns the newest activity time into a sentence and a level. The bands are tested from youngest
// to oldest, so a test needs just its upper bound. An age of 100 hours passes the 24 and 72 hour
// tests and stops at 7 days (168 hours), giving "moderately inactive" with level "warning".
activityVerdict computeVerdict(const api::InstanceActivity& inst, const base::Time& now) {
  // Tested first, because latestActivity returns nothing both for missing and for unreadable
  // times, and the two cases get different verdicts.
  if (inst.LastActiveAt.empty() && inst.LastUserMessageAt.empty() &&
      inst.LastOpenclawActivityAt.empty()) {
    return {"No activity recorded — instance may have never been used", "danger"};
  }
  const auto latest = latestActivity(inst);
  if (!latest) return {"Could not parse activity timestamp", "unknown"};
  const auto age = base::sub(now, *latest);
  const std::string ago = output::fmtDuration(age);
  // Upper bounds are exclusive: exactly 24 hours falls into the 3 day band. A time ahead of `now`
  // gives a negative age and counts as active.
  if (age < kDay) return {"Active within the last 24 hours", "active"};
  if (age < 3 * kDay) return {"Active within the last 3 days", "active"};
  if (age < 7 * kDay) {
    return {fmt::format("Last activity {} ago — moderately inactive", ago), "warning"};
  }
  if (age < 14 * kDay) {
    return {fmt::format("Last activity {} ago — inactive, consider reaching out", ago), "warning"};
  }
  if (age < 30 * kDay) return {fmt::format("Last activity {} ago — likely abandoned", ago), "danger"};
  return {fmt::format("Last activity {} ago — candidate for deletion", ago), "critical"};
}

// Builds the document from the same inputs as the text report. The gateway keys depend on the
// probe: a failure gives `gateway_error`, output gives the two section texts, and a skipped or
// silent probe gives none of them.
nlohmann::json buildActivityJSON(const std::string& gatewayStdout,
                                 const std::exception_ptr& gatewayErr,
                                 const api::InstanceActivity& inst, const base::Time& now) {
  nlohmann::json doc = nlohmann::json::object();
  if (gatewayErr) {
    doc["gateway_error"] = errorText(gatewayErr);
  } else if (!gatewayStdout.empty()) {
    const Sections sections = parseSSHSections(gatewayStdout);
    doc["gateway_log_tail"] = std::string(base::trimSpace(sectionText(sections, "LOG_TAIL")));
    doc["session_files"] = std::string(base::trimSpace(sectionText(sections, "SESSIONS")));
  }
  doc["instance"] = {
      {"name", inst.Name},
      {"status", inst.Status},
      {"owner", inst.Owner},
      {"server", inst.ServerName},
      {"domain", inst.Domain},
      {"openclaw_version", inst.OpenClawVersion},
      {"metrics_pushed_at", inst.MetricsPushedAt},
      {"last_active_at", inst.LastActiveAt},
      {"last_user_message_at", inst.LastUserMessageAt},
      {"last_openclaw_activity_at", inst.LastOpenclawActivityAt},
      {"connected_channels",
       inst.ConnectedChannels ? nlohmann::json(*inst.ConnectedChannels) : nlohmann::json()},
  };
  // Counters the record does not have are left out instead of written as 0, so a reader can tell
  // "unknown" from "no messages". The channel list above makes the same distinction with null
  // against an empty list.
  if (inst.MessagesToday) doc["messages_today"] = *inst.MessagesToday;
  if (inst.Messages7d) doc["messages_7d"] = *inst.Messages7d;
  if (inst.SessionsTotal) doc["sessions_total"] = *inst.SessionsTotal;
  const activityVerdict v = computeVerdict(inst, now);
  doc["verdict"] = v.sentence;
  doc["verdict_level"] = v.level;
  return doc;
}

void printActivityTS(const base::IO& io, const std::string& label, const std::string& timestamp,
                     const base::Time& now) {
  // "Last gateway activity:" fills the 22 columns exactly; a longer label would push its value out
  // of line.
  const std::string padded = base::padRight(label + ":", 22);
  if (timestamp.empty()) {
    putActivity(io, fmt::format("  {} {}\n", padded, output::Gray.render("never", io.color())));
    return;
  }
  const auto t = base::tryParseRFC3339(timestamp);
  if (!t) {
    putActivity(io, fmt::format("  {} {}\n", padded, timestamp));
    return;
  }
  const auto age = base::sub(now, *t);
  output::Style style = output::Yellow;
  // Over 7 days is red, up to and including 24 hours green, and between them yellow. These colours
  // are separate from the verdict's levels: a time 30 hours old is yellow while the verdict still
  // says active.
  if (age > 7 * kDay) {
    style = output::Red;
  } else if (age <= kDay) {
    style = output::Green;
  }
  // The first 19 characters drop fractions and the zone: "2026-05-01T12:00:00+02:00" prints as
  // "2026-05-01T12:00:00". The age beside it comes from the parsed instant, so it still respects
  // the offset.
  putActivity(io, fmt::format("  {} {} {}\n", padded, style.render(timestamp.substr(0, 19), io.color()),
                  style.render("(" + output::fmtDuration(age) + ")", io.color())));
}

// Picks a mark by level and colours the sentence itself just for "critical". The level strings
// must match those computeVerdict returns, since an unmatched one falls through to the grey
// question mark.
void printVerdict(const base::IO& io, const api::InstanceActivity& inst, const base::Time& now) {
  const activityVerdict v = computeVerdict(inst, now);
  std::string mark;
  std::string sentence = v.sentence;
  if (v.level == "active") {
    mark = output::Green.render("✓", io.color());
  } else if (v.level == "warning") {
    mark = output::Yellow.render("⚠", io.color());
  } else if (v.level == "danger") {
    mark = output::Red.render("⚠", io.color());
  } else if (v.level == "critical") {
    mark = output::Red.render("✗", io.color());
    sentence = output::Red.render(sentence, io.color());
  } else {
    mark = output::Gray.render("?", io.color());
  }
  putActivity(io, fmt::format("  {} {}\n", mark, sentence));
  // The status note depends on the verdict just for running instances, where "danger" or
  // "critical" is required. That includes a running instance with no recorded activity, as its
  // level is "danger".
  if (inst.Status == "stopped") {
    putActivity(io, fmt::format("  {} Instance is stopped (not consuming compute)\n",
                    output::Gray.render("ℹ", io.color())));
  } else if (inst.Status == "running" && (v.level == "danger" || v.level == "critical")) {
    putActivity(io, fmt::format("  {} Instance is still running despite inactivity — wasting resources\n",
                    output::Red.render("!", io.color())));
  }
}

// Prints the report from top to bottom, leaving out blocks that have no data. It expects texts
// already cleaned by the caller, and the `now` passed in is used for the times and the verdict
// alike.
void renderActivity(const base::IO& io, const std::string& gatewayStdout, const std::exception_ptr& gatewayErr,
                    const api::InstanceActivity& inst, const base::Time& now) {
  header(io, "Instance");
  fieldLine(io, "Name:", inst.Name);
  fieldLine(io, "Owner:", inst.Owner);
  putActivity(io, fmt::format("  {} {} {}\n", base::padRight("Status:", 22), output::statusIcon(inst.Status, io.color()),
                  inst.Status));
  fieldLine(io, "Server:", inst.ServerName);
  if (!inst.Domain.empty()) fieldLine(io, "Domain:", inst.Domain);
  if (!inst.OpenClawVersion.empty()) fieldLine(io, "OpenClaw:", inst.OpenClawVersion);

  header(io, "Activity");
  printActivityTS(io, "Last active", inst.LastActiveAt, now);
  printActivityTS(io, "Last user message", inst.LastUserMessageAt, now);
  printActivityTS(io, "Last gateway activity", inst.LastOpenclawActivityAt, now);
  // Unlike the three times above, a missing metrics push is left out instead of shown as "never";
  // it does not count towards the verdict.
  if (!inst.MetricsPushedAt.empty()) printActivityTS(io, "Last metrics push", inst.MetricsPushedAt, now);

  if (inst.ConnectedChannels && !inst.ConnectedChannels->empty()) {
    header(io, "Connected Channels");
    for (const auto& channel : *inst.ConnectedChannels) putActivity(io, fmt::format("  • {}\n", channel));
  }

  // One known counter is enough to open the block, and a counter that is present with value 0 is
  // still printed.
  if (inst.MessagesToday || inst.Messages7d || inst.SessionsTotal) {
    header(io, "Message Stats");
    if (inst.MessagesToday) fieldLine(io, "Today:", std::to_string(*inst.MessagesToday));
    if (inst.Messages7d) fieldLine(io, "Last 7 days:", std::to_string(*inst.Messages7d));
    if (inst.SessionsTotal) fieldLine(io, "Total sessions:", std::to_string(*inst.SessionsTotal));
  }

  // Three zeros are taken as no measurements and hide the block. If one value is above zero, all
  // three lines appear: 0, 35.2 and 0 print as 0%, 35% and 0%.
  if (inst.CPUUsage > 0 || inst.MemoryUsage > 0 || inst.DiskUsage > 0) {
    header(io, "Resource Usage");
    // printf rounds the exact binary value, ties to even (12.5 gives "12%").
    auto percent = [](double v) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f%%", v);
      return std::string(buf);
    };
    fieldLine(io, "CPU:", percent(inst.CPUUsage));
    fieldLine(io, "Memory:", percent(inst.MemoryUsage));
    fieldLine(io, "Disk:", percent(inst.DiskUsage));
  }

  // Empty output without an error is what a skipped probe leaves behind, so --skip-vm drops this
  // section altogether.
  if (!gatewayStdout.empty() || gatewayErr) printGatewayLogs(io, gatewayStdout, gatewayErr);

  header(io, "Verdict");
  printVerdict(io, inst, now);
  putActivity(io, "\n");
}

cli::CommandPtr newInstanceActivityCmd() {
  // Shared by the flags, which write into it, and the run callback, which keeps it alive after
  // this function returns.
  auto opts = std::make_shared<ActivityOptions>();
  auto cmd = cli::Command::make({
      .use = "activity <name-or-id>",
      .short_ = "Show last activity and recent gateway messages for an instance",
      .long_ =
          "Show when an instance was last active, its connected channels and recent gateway log\n"
          "entries, to identify inactive test users whose instances can be reclaimed.\n"
          "\n"
          "Activity timestamps come from the metrics push (every 10 minutes on the instance),\n"
          "which reads the gateway's session files of all channels (Telegram, Slack, web chat\n"
          "and others), not only the service's chat table. The gateway log tail is fetched from\n"
          "the instance on request.",
      .example = "  vandu instance activity my-instance\n"
                 "  vandu instance activity my-instance --gateway-lines 30\n"
                 "  vandu instance activity my-instance --skip-vm\n"
                 "  vandu instance activity my-instance -o json",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceActivity(runContext(), *opts, args[0]); },
  });
  // The default of 20 repeats the initializer in ActivityOptions; keep the two equal.
  cmd->flags().intVar(&opts->gatewayLines, "gateway-lines", "", 20,
                      "Number of gateway log lines to fetch from VM");
  cmd->flags().boolVar(&opts->skipVM, "skip-vm", "", false,
                       "Skip SSH to VM (only show API/metrics data)");
  return cmd;
}

}  // namespace vandu::commands
