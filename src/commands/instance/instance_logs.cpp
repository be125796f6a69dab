// `instance gateway-logs` and `instance logs`: OpenClaw's gateway log read from the instance
// through remote exec, and the service's stored phase logs of an instance.
#include "base/json.hpp"
#include "commands/instance/instance_logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "gate/approval.hpp"
#include "host/systemd.hpp"
#include "openclaw/gateway_log.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/instance/probe.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Fetches log text for an instance and prints it filtered and coloured, or as JSON. For the
// gateway log, gatewayLogsCommand builds a shell command, runProbeRaw runs it on the instance, and
// the text is parsed into entries that renderGatewayLogs lays out in columns. For the stored logs,
// runInstanceLogs settles on an instance, by argument or through mostRecentInstance, requests the
// body under gate::withConfirmation and lets printLogs decide between rows and raw output. In both
// flows the instance id must be settled before the request, and the filters come from option
// structs shared with the flags.
void renderGatewayLogs(const base::IO& io, std::string_view raw, std::string_view levelFilter,
                       std::string_view grepPattern) {
  std::vector<openclaw::GatewayLogEntry> entries = openclaw::parseGatewayLogLines(raw, levelFilter, grepPattern);
  // The wording tells an empty log from one in which the filters left nothing.
  if (entries.empty()) {
    output::Warn(io, levelFilter.empty() && grepPattern.empty() ? "No log entries found"
                                                            : "No matching log entries");
    return;
  }
  auto& out = io.out();
  for (const openclaw::GatewayLogEntry& e : entries) {
    // A missing timestamp becomes eight blanks, which keeps the level column in line with entries
    // that carry a time of that width.
    std::string time =
        e.Timestamp.empty() ? std::string(8, ' ') : output::Gray.render(output::OutsideText(io, e.Timestamp), io.color());
    std::string level;
    // Each label is padded to five characters, so "INFO " and "ERROR" take the same width; an
    // unknown level gets five blanks and the message still starts in the same column.
    if (e.Level == "INFO") {
      level = output::Green.render("INFO ", io.color());
    } else if (e.Level == "WARN") {
      level = output::Yellow.render("WARN ", io.color());
    } else if (e.Level == "DEBUG") {
      level = output::Gray.render("DEBUG", io.color());
    } else if (e.Level == "ERROR") {
      level = output::Red.render("ERROR", io.color());
    } else {
      level = output::Gray.render("     ", io.color());
    }
    // OutsideText gets the bare message and the colour is added afterwards, so the colour codes
    // are not part of what it is given.
    const std::string shown = output::OutsideText(io, e.Message);
    std::string message = e.Level == "ERROR" ? output::Red.render(shown, io.color()) : shown;
    out << time << "  " << level << "  " << message << "\n";
  }
}

// Both commands hide their error output and fall back to an echo, so a missing log yields a line
// of text instead of a failing command. That text then travels the same way as real log lines.
std::string gatewayLogsCommand(int lines, bool journal) {
  if (journal) {
    return fmt::format(
        "{} 2>/dev/null || echo 'no journal entries'",
        host::journalctlUserShell({"-u", "openclaw-gateway.service", "-n", std::to_string(lines), "--no-pager"}));
  }
  // The date is expanded by the shell on the instance, so "today" follows the instance's clock and
  // time zone, not those of the caller. Just after midnight there the new file may hold few lines
  // or not exist yet.
  return fmt::format(
      "tail -n {} /tmp/openclaw/openclaw-$(date +%Y-%m-%d).log 2>/dev/null || echo 'no log file "
      "found'",
      lines);
}

namespace {

struct gatewayLogsOptions {
  int lines = 50;
  std::string level;
  std::string grep;
  bool journal = false;
};

void runInstanceGatewayLogs(const RunContext& ctx, const std::string& arg, const gatewayLogsOptions& o) {
  std::string id = resolveInstance(ctx, arg);
  std::string raw = runProbeRaw(ctx, id, gatewayLogsCommand(o.lines, o.journal), 30, "Fetching logs",
                                "failed to fetch logs");
  if (ctx.json) {
    // The filters apply to the JSON output for both sources, since the parser gets them whether
    // the text came from the file or from the journal.
    std::vector<openclaw::GatewayLogEntry> entries = openclaw::parseGatewayLogLines(raw, o.level, o.grep);
    std::optional<std::vector<openclaw::GatewayLogEntry>> doc;  // no entry prints as null
    if (!entries.empty()) doc = std::move(entries);
    output::PrintJSON(ctx.io, doc);
    return;
  }
  // Journal text is printed as fetched, without the parser, so the level and grep filters have no
  // effect on this path.
  if (o.journal) {
    ctx.io.out() << output::OutsideText(ctx.io, raw);
    ctx.io.out().flush();
    return;
  }
  renderGatewayLogs(ctx.io, raw, o.level, o.grep);
}

struct logsOptions {
  std::string type;
  std::string phase;
  bool last = false;
};

// The caller's most recently created instance (by created_at; a time that does not parse counts
// as the earliest).
api::Instance mostRecentInstance(const RunContext& ctx) {
  std::vector<api::Instance> instances;
  try {
    instances = api::ListAllInstances(*ctx.client, "");
  } catch (...) {
    wrapError("failed to list instances", std::current_exception());
  }
  if (instances.empty()) throw Error("no instances found");
  auto created = [](const api::Instance& inst) -> std::optional<base::Time> {
    return base::tryParseRFC3339(inst.CreatedAt);
  };
  // Newest first, with unreadable times at the end: 10:00, unreadable, 12:00 becomes 12:00, 10:00,
  // unreadable. Two unreadable times compare as equal in both directions, which the sort needs for
  // a valid ordering. Being stable, it keeps the service's order among equals, so if no time can
  // be read the first instance listed is chosen.
  std::stable_sort(instances.begin(), instances.end(),
                   [&](const api::Instance& a, const api::Instance& b) {
                     auto ta = created(a);
                     auto tb = created(b);
                     if (!tb) return static_cast<bool>(ta);
                     if (!ta) return false;
                     return *ta > *tb;
                   });
  return instances.front();
}

// Prints rows only for a body whose shape is known, a JSON null or an array of objects and nulls.
// Anything else, including text that is not JSON, goes to PrintRawJSON, so an unexpected reply is
// still shown.
void printLogs(const RunContext& ctx, const std::string& body) {
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  std::optional<nlohmann::json> doc = base::tryParseJSON(body);
  bool isList = doc && (doc->is_null() || doc->is_array());
  if (isList && doc->is_array()) {
    // One element of another kind turns the whole list down: [{...}, null] is printed as rows,
    // [{...}, 5] as raw JSON.
    for (const auto& el : *doc) isList = isList && (el.is_object() || el.is_null());
  }
  if (!isList) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  // isList is true only if doc holds a value, which makes the dereference valid here.
  if (doc->is_null() || doc->empty()) {
    output::Warn(ctx.io, "No logs found");
    return;
  }
  auto& out = ctx.io.out();
  for (const auto& entry : *doc) {
    std::string created = output::OutsideText(ctx.io, base::textOrEmpty(entry, "created_at"));
    std::string type = output::OutsideText(ctx.io, base::textOrEmpty(entry, "log_type"));
    std::string message = output::OutsideText(ctx.io, base::textOrEmpty(entry, "message"));
    // Without colour, brackets and a colon take over the job of separating the three fields.
    if (output::NoColor) {
      out << fmt::format("[{}] {}: {}\n", created, type, message);
    } else {
      out << output::Gray.render(created, ctx.io.color()) << " " << output::Cyan.render(type, ctx.io.color()) << " " << message
          << "\n";
    }
  }
}

void runInstanceLogs(const RunContext& ctx, const cli::Args& args, const logsOptions& o) {
  std::string id;
  // --last wins over a name given on the command line, which is then not looked at.
  if (o.last) {
    api::Instance inst = mostRecentInstance(ctx);
    ctx.io.out() << "Using most recent instance: " << output::OutsideText(ctx.io, inst.Name) << "\n";
    id = inst.ID;
  } else {
    // MaximumNArgs(1) lets the command start without a name, so its absence has to be caught here
    // before args[0] is read.
    if (args.empty()) throw Error("instance name or id required (or use --last)");
    id = resolveInstance(ctx, args[0]);
  }
  // Only one filter is sent, and the type takes precedence: --type error --phase configure asks
  // for error alone.
  std::string filter = o.type.empty() ? o.phase : o.type;
  std::string body = gate::withConfirmation(
      ctx.client, [&] { return api::GetInstanceLogs(*ctx.client, id, filter); }, ctx.clock);
  printLogs(ctx, body);
}

}  // namespace

// The flags fill opts through raw pointers while the run closure shares its ownership, so the
// struct outlives this function.
cli::CommandPtr newInstanceGatewayLogsCmd() {
  auto opts = std::make_shared<gatewayLogsOptions>();
  auto cmd = cli::Command::make({
      .use = "gateway-logs <name-or-id>",
      .short_ = "Show parsed gateway logs from an instance",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceGatewayLogs(runContext(), args[0], *opts); },
  });
  cmd->flags().intVar(&opts->lines, "lines", "n", 50, "Number of log lines to fetch");
  cmd->flags().stringVar(&opts->level, "level", "", "", "Filter by level (error, warn, info)");
  cmd->flags().stringVar(&opts->grep, "grep", "", "", "Filter log messages by pattern");
  cmd->flags().boolVar(&opts->journal, "journal", "", false,
                       "Use systemd journal instead of log file");
  return cmd;
}

// The name is optional at this level because --last can replace it; runInstanceLogs enforces that
// one of the two is present.
cli::CommandPtr newInstanceLogsCmd() {
  auto opts = std::make_shared<logsOptions>();
  auto cmd = cli::Command::make({
      .use = "logs [name-or-id]",
      .short_ = "Show instance logs",
      .long_ = "Show the stored provisioning and configuration logs of an instance.\n\n"
               "With --last the caller's most recently created instance is used, so no name is\n"
               "needed (handy right after provisioning).",
      .groupID = "debug",
      .args = cli::MaximumNArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceLogs(runContext(), args, *opts); },
  });
  cmd->flags().stringVar(&opts->type, "type", "", "", "Filter by log type (error, info, etc.)");
  cmd->flags().stringVar(&opts->phase, "phase", "", "",
                         "Filter by phase (provision, configure, etc.)");
  cmd->flags().boolVar(&opts->last, "last", "", false,
                       "Get logs from most recently created instance");
  return cmd;
}

}  // namespace vandu::commands
