// `vandu instance agent-state`: one request for the agent-state snapshot, printed as panels
// (agent, approvals, chat, VM, events, apps) or passed on as JSON, optionally every 5 seconds.
#include "commands/instance/instance_agent_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "commands/root.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Fetches a snapshot of an instance's agent and prints it as panels or as raw JSON.
// runInstanceAgentState resolves the instance and splits the section list once, then runs
// agentStateStep either a single time or through watchLoop. A step makes one request and passes
// the decoded state to renderAgentState, which calls the panel functions in a fixed order. Much of
// the state is free-form JSON, so the panels read members through helpers that yield an empty text
// for a missing one, and leave out many of the lines that would be blank.
constexpr int kStateRuleWidth = 60;

// Writes text to standard output; on a terminal, text from the service loses its control
// characters (our own colour sequences stay).
void putState(const base::IO& io, const std::string& text) {
  io.out() << (io.outIsTerminal() ? output::terminalSafe(text) : text);
}

void sectionHeader(const base::IO& io, const std::string& title) { putState(io, blockTitle(title, kStateRuleWidth, io.color())); }

using base::textOrEmpty;

// The service's text as it may be printed on standard output.
std::string shown(const base::IO& io, const std::string& text) { return output::OutsideText(io, text); }

// Go's %v text of a member of the free-form parts, "" when it is missing.
std::string numOf(const nlohmann::json& obj, const std::string& key) {
  // A missing member and one holding null both end as "", so callers can use a plain empty test
  // for either.
  const nlohmann::json* v = base::jsonMember(obj, key);
  return v ? numToString(*v) : std::string();
}

// False for null, for other types and for an empty object, so callers can skip a line that would
// have nothing to show.
bool hasEntries(const nlohmann::json& v) { return v.is_object() && !v.empty(); }

// Go's %v of a value inside a list or object.
std::string valueV(const nlohmann::json& v) {
  // Null becomes "<nil>" here because this function handles nested values; numToString turns a
  // null at the top level into "" before calling it.
  if (v.is_null()) return "<nil>";
  if (auto text = base::jsonScalarText(&v)) return *text;
  std::string out;
  if (v.is_array()) {
    out = "[";
    // Items are separated by one blank without commas, as Go prints slices: [1,null,3] becomes "[1
    // <nil> 3]".
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + valueV(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    out = "map[";
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      // Nested values recurse, so {"a":1,"b":[2,3]} becomes "map[a:1 b:[2 3]]". The keys come out
      // sorted, as Go prints maps.
      out += (first ? "" : " ") + k + ":" + valueV(item);
      first = false;
    }
    return out + "]";
  }
  return out;
}

// The colour of a service state word.
output::Style serviceStyle(const std::string& state) {
  // Words outside the two lists, such as "activating" or an empty state, fall to yellow, which
  // marks them as neither good nor bad.
  if (state == "active" || state == "running") return output::Green;
  if (state == "dead" || state == "failed" || state == "inactive") return output::Red;
  return output::Yellow;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The bytes [from, to) of a time text when it is long enough, else the whole text.
std::string timeSlice(const std::string& ts, std::size_t from, std::size_t to) {
  // From "2026-05-01T12:34:56.789Z" the range [11, 19) gives "12:34:56" and [11, 23) gives
  // "12:34:56.789". A text without a fraction, such as "2026-05-01T12:34:56Z", has 20 bytes, so
  // the longer range returns it whole. Callers must pass from <= to.
  return ts.size() >= to ? ts.substr(from, to - from) : ts;
}

void renderAgentPanel(const base::IO& io, const api::AgentStateAgent& agent) {
  sectionHeader(io, "Agent");
  // A missing time and an empty one both mean that the agent is idle.
  if (agent.ThinkingSince && !agent.ThinkingSince->empty()) {
    output::KeyValue(io, "State", output::Yellow.render("thinking since " + shown(io, *agent.ThinkingSince), io.color()));
  } else {
    output::KeyValue(io, "State", output::Green.render("idle", io.color()));
  }
  output::KeyValue(io, "Pending dispatches", std::to_string(agent.PendingDispatchCount));

  if (hasEntries(agent.CurrentDispatch)) {
    std::vector<std::string> parts;
    // The pairs hold the printed prefix and the member to read. Members without text are passed
    // over, and if none is left the "Current" line is dropped too.
    for (const auto& [label, key] : {std::pair{"tid=", "tid"}, {"since=", "started_at"},
                                     {"tool=", "current_tool"}, {"label=", "current_label"}}) {
      const std::string value = textOrEmpty(agent.CurrentDispatch, key);
      if (!value.empty()) parts.push_back(label + value);
    }
    if (!parts.empty()) output::KeyValue(io, "Current", join(parts, " "));
  }

  if (hasEntries(agent.LastDispatchSummary)) {
    const nlohmann::json& s = *agent.LastDispatchSummary;
    // The numbers go through numOf, so a missing one leaves nothing after its equals sign instead
    // of a made-up 0.
    std::string text = fmt::format("tid={} deliveries={} skips={} errors={} elapsed={}ms",
                                   textOrEmpty(s, "tid"), numOf(s, "deliveries"), numOf(s, "skips"),
                                   numOf(s, "errors"), numOf(s, "elapsed_ms"));
    // A missing flag counts as no error. The red is applied before the completion time is added,
    // so that stamp keeps its own grey.
    if (base::boolAt(s, "dispatch_error").value_or(false)) {
      text = output::Red.render(text + " dispatch_error=true", io.color());
    }
    const std::string completed = textOrEmpty(s, "completed_at");
    if (!completed.empty()) text += " " + output::Gray.render("@" + completed, io.color());
    output::KeyValue(io, "Last dispatch", text);
  }
}

void renderApprovalsPanel(const base::IO& io, const api::AgentStateApprovals& approvals) {
  sectionHeader(io, "Approvals");
  // A missing list is counted as 0, so the "Pending" line appears in either case; the count turns
  // yellow once something is waiting.
  const std::size_t pending = approvals.Pending ? approvals.Pending->size() : 0;
  const std::string count = std::to_string(pending);
  output::KeyValue(io, "Pending", pending ? output::Yellow.render(count, io.color()) : count);
  if (approvals.Pending) {
    for (const auto& req : *approvals.Pending) {
      const std::string line =
          fmt::format("[{}] {} @{} (cwd={}, expires={})", textOrEmpty(req, "id"),
                      textOrEmpty(req, "command"), textOrEmpty(req, "host"),
                      textOrEmpty(req, "cwd"), textOrEmpty(req, "expires_at"));
      // The line is shortened before the coloured mark is put in front, so the limit of 140
      // applies to the request text alone.
      putState(io, fmt::format("  {} {}\n", output::Yellow.render("⚠", io.color()), output::Truncate(line, 140)));
    }
  }
  if (approvals.AllowlistSummary && !approvals.AllowlistSummary->empty()) {
    const auto& summary = *approvals.AllowlistSummary;
    // This lambda hides the `count` string of the outer scope. A key the summary lacks reads as 0.
    auto count = [&](const std::string& key) {
      auto it = summary.find(key);
      return it == summary.end() ? std::int64_t{0} : it->second;
    };
    output::KeyValue(io, "Allowlist",
                     fmt::format("main={} shared={}", count("main_count"), count("shared_count")));
  }
  if (hasEntries(approvals.DevicePairing)) {
    const nlohmann::json& d = *approvals.DevicePairing;
    std::vector<std::string> scopes;
    if (const auto* list = base::listAt(d, "scopes")) {
      for (const auto& s : *list) {
        // Entries that are not text are skipped; if none remain, the line shows "-" for the
        // scopes.
        if (auto scope = base::jsonText(&s)) scopes.push_back(*scope);
      }
    }
    output::KeyValue(io, "Devices", fmt::format("paired={} repair_requests={} scopes={}",
                                            numOf(d, "paired"), numOf(d, "pending_repair_requests"),
                                            scopes.empty() ? "-" : join(scopes, ",")));
  }
}

void renderChatPanel(const base::IO& io, const api::AgentStateChat& chat) {
  // The heading carries two numbers: the total the service reports and the size of the list
  // actually sent, which is 0 when the list is missing.
  const std::size_t recent = chat.Recent ? chat.Recent->size() : 0;
  sectionHeader(io, fmt::format("Chat ({} total, last {})", chat.Count, recent));
  if (!chat.Recent) return;
  for (const auto& msg : *chat.Recent) {
    const std::string role = textOrEmpty(msg, "role");
    // Grey is the fallback for roles not listed below; "ai" and "assistant" share one colour.
    output::Style roleStyle = output::Gray;
    if (role == "ai" || role == "assistant") {
      roleStyle = output::Green;
    } else if (role == "user") {
      roleStyle = output::Cyan;
    } else if (role == "confirmation") {
      roleStyle = output::Yellow;
    }
    const std::string tid = textOrEmpty(msg, "tid");
    // The time is cut to hours, minutes and seconds, and the tid is put in with its own leading
    // blank so that a message without one leaves no gap.
    putState(io, fmt::format("  {} {}{} {}\n",
                    output::Gray.render(timeSlice(textOrEmpty(msg, "ts"), 11, 19), io.color()),
                    roleStyle.render(role, io.color()), tid.empty() ? "" : output::Gray.render(" tid=" + tid, io.color()),
                    textOrEmpty(msg, "preview_120")));
  }
}

void renderVMPanel(const base::IO& io, const api::AgentStateVM& vm) {
  sectionHeader(io, "VM");
  // Just an explicit false ends the panel early, with the error if there is one. When the field is
  // missing, the remaining values are shown as far as they are present.
  if (vm.Available && !*vm.Available) {
    output::KeyValue(io, "Available", output::Red.render("✗ no", io.color()));
    if (!vm.Error.empty()) output::KeyValue(io, "Error", output::Red.render(shown(io, output::Truncate(vm.Error, 200)), io.color()));
    return;
  }
  if (!vm.OpenClawVersion.empty()) output::KeyValue(io, "OpenClaw", shown(io, vm.OpenClawVersion));
  if (!vm.GatewayService.empty() || !vm.GatewaySubState.empty()) {
    std::string text = shown(io, vm.GatewayService);
    if (!vm.GatewaySubState.empty()) text += "/" + shown(io, vm.GatewaySubState);
    // The colour follows the service word, not the sub-state: "active/running" is green because of
    // "active", and "failed/dead" is red because of "failed".
    output::KeyValue(io, "Gateway", serviceStyle(vm.GatewayService).render(text, io.color()));
  }
  if (!vm.GatewayStartedAt.empty()) output::KeyValue(io, "Started at", shown(io, vm.GatewayStartedAt));
  if (!vm.GatewayHealth.empty()) output::KeyValue(io, "Health pulse", shown(io, output::Truncate(vm.GatewayHealth, 200)));
  // A missing count prints no line, while 0 prints without colour. From 1 to 5 restarts are
  // yellow, and 6 or more are red.
  if (vm.GatewayRestarts24h) {
    const std::int64_t n = *vm.GatewayRestarts24h;
    std::string text = std::to_string(n);
    if (n > 5) {
      text = output::Red.render(text, io.color());
    } else if (n >= 1) {
      text = output::Yellow.render(text, io.color());
    }
    output::KeyValue(io, "Restarts 24h", text);
  }
  if (vm.Sessions) output::KeyValue(io, "Sessions", std::to_string(*vm.Sessions));
  std::vector<std::string> resources;
  // The percentages are kept as text and printed as received with a "%" added; an empty one is
  // left out of the joined line.
  if (!vm.CPUPct.text.empty()) resources.push_back("cpu=" + shown(io, vm.CPUPct.text) + "%");
  if (!vm.MemPct.text.empty()) resources.push_back("mem=" + shown(io, vm.MemPct.text) + "%");
  if (!vm.DiskPct.text.empty()) resources.push_back("disk=" + shown(io, vm.DiskPct.text) + "%");
  if (!resources.empty()) output::KeyValue(io, "Resources", join(resources, " "));
  if (vm.PortsListening && !vm.PortsListening->empty()) {
    std::vector<std::string> ports;
    for (auto p : *vm.PortsListening) ports.push_back(std::to_string(p));
    output::KeyValue(io, "Ports", join(ports, ", "));
  }
}

void renderEventsPanel(const base::IO& io, const api::AgentStateEvents& events) {
  // A missing list gives a heading with 0 lines and ends the panel just after it.
  const std::size_t n = events.Lines ? events.Lines->size() : 0;
  std::string title = fmt::format("Events ({} lines)", n);
  if (events.SinceTS && !events.SinceTS->empty()) title += " since " + shown(io, *events.SinceTS);
  sectionHeader(io, title);
  if (!events.Lines) return;
  for (const auto& line : *events.Lines) {
    const std::string event = textOrEmpty(line, "event");
    // Names that match no branch stay uncoloured, so an unfamiliar event is still listed.
    std::string name = event;
    if (event == "msg_inbound") {
      name = output::Cyan.render(event, io.color());
    } else if (event == "msg_outbound" || event == "dispatch_complete") {
      name = output::Green.render(event, io.color());
    } else if (event == "dispatch_failed" || event == "msg_outbound_failed") {
      name = output::Red.render(event, io.color());
    }
    std::vector<std::string> details;
    const std::string tid = textOrEmpty(line, "tid");
    if (!tid.empty()) details.push_back("tid=" + tid);
    const std::string elapsed = numOf(line, "elapsed_ms");
    // A zero is dropped along with a missing value, so the details name just what was measured.
    if (!elapsed.empty() && elapsed != "0") details.push_back("elapsed=" + elapsed + "ms");
    const std::string deliveries = numOf(line, "deliveries");
    if (!deliveries.empty() && deliveries != "0") details.push_back("deliveries=" + deliveries);
    // The padding counts colour codes as characters, as the view always has.
    putState(io, fmt::format("  {} {} {}\n", output::Gray.render(timeSlice(textOrEmpty(line, "ts"), 11, 23), io.color()),
                    base::padRight(name, 22), output::Gray.render(join(details, " "), io.color())));
  }
}

// "15 (orders=3,users=12)" from the app's db.row_counts, or "-".
std::string dbRowsCell(const base::IO& io, const nlohmann::json& db) {
  // Anything but a non-empty object of counts gives "-", which keeps "no data" apart from tables
  // that hold 0 rows.
  const auto* counts = base::objectAt(db, "row_counts");
  if (!counts || counts->empty()) return "-";
  std::int64_t total = 0;
  std::vector<std::string> parts;
  // nlohmann::json keeps object keys in ascending byte order.
  for (const auto& [table, value] : counts->items()) {
    std::int64_t n = 0;
    // Fractions are cut off towards zero, so 3.9 counts as 3. A value that is not a number counts
    // as 0, but its table is still listed.
    if (auto v = base::jsonNumber(&value)) n = static_cast<std::int64_t>(std::trunc(*v));
    total += n;
    parts.push_back(fmt::format("{}={}", shown(io, table), n));
  }
  // Just the list of tables is shortened to 40; the total in front covers all of them, including
  // those cut from view.
  return fmt::format("{} ({})", total, output::Truncate(join(parts, ","), 40));
}

void renderAppsTable(const base::IO& io, const std::vector<api::AgentStateApp>& apps) {
  sectionHeader(io, fmt::format("Apps ({})", apps.size()));
  // An empty list still gets its heading and "(none)", which differs from a missing one:
  // renderAgentState then skips the panel altogether.
  if (apps.empty()) {
    putState(io, "  " + output::Gray.render("(none)", io.color()) + "\n");
    return;
  }
  output::Table table(io, {"NAME", "SERVICE", "PORT", "TILES", "FILES", "DB ROWS", "CADDY"});
  for (const auto& app : apps) {
    // The sub-state is a fallback for an app whose service has no state; with neither, the cell
    // shows a grey dash.
    std::string state = textOrEmpty(app.Service, "state");
    if (state.empty()) state = textOrEmpty(app.Service, "sub_state");
    const std::string service = state.empty() ? output::Gray.render("-", io.color()) : serviceStyle(state).render(state, io.color());
    std::string port = numOf(app.Service, "port");
    if (port.empty()) port = "-";
    const std::int64_t tiles = app.DashboardTile.Count;
    std::string tileCell = std::to_string(tiles);
    // One tile is the expected case and green. Two or more are duplicates and red, and none is
    // yellow.
    if (tiles >= 2) {
      tileCell = output::Red.render(tileCell, io.color());
    } else if (tiles == 1) {
      tileCell = output::Green.render(tileCell, io.color());
    } else {
      tileCell = output::Yellow.render(tileCell, io.color());
    }
    std::int64_t bytes = 0;
    std::size_t fileCount = 0;
    if (app.Files) {
      fileCount = app.Files->size();
      // The cell joins the file count with the sum of the sizes: two files of 100 and 250 bytes
      // print as "2 (350B)".
      for (const auto& [name, size] : *app.Files) bytes += size;
    }
    table.append({shown(io, app.Name), service, port, tileCell, fmt::format("{} ({}B)", fileCount, bytes),
                  dbRowsCell(io, app.DB),
                  app.CaddyRoutePresent ? output::Green.render("✓", io.color()) : output::Red.render("✗", io.color())});
  }
  table.render();
}

// One fetch and print.
void agentStateStep(const RunContext& ctx, const std::string& id, const std::vector<std::string>& sections,
                    const std::string& eventsSince) {
  // Receives the answer's own text next to the decoded state. JSON output prints that text, so
  // members the decoded type does not model are not lost.
  std::string raw;
  const api::AgentState state = api::GetAgentState(*ctx.client, id, sections, eventsSince, &raw);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, raw);
  } else {
    renderAgentState(ctx.io, state);
  }
  // Flushed here because in watch mode a sleep follows, and buffered output would otherwise appear
  // late.
  ctx.io.out().flush();
}

}  // namespace

void runInstanceAgentState(const RunContext& ctx, const AgentStateOptions& opts, const std::string& nameOrID) {
  // Done once before any watching, so refreshes reuse the id and the section list, and a name that
  // cannot be resolved ends the command at once.
  const std::string id = resolveInstance(ctx, nameOrID);
  const std::vector<std::string> sections = splitInclude(opts.include);
  auto step = [&] { agentStateStep(ctx, id, sections, opts.eventsSince); };
  // Without --watch, an exception from the step leaves this function and fails the command;
  // watchLoop treats later failures differently.
  if (!opts.watch) {
    step();
    return;
  }
  watchLoop(ctx, step);
}

// Splits at commas, trims the pieces and drops empty ones: "apps, events,,vm" gives apps, events
// and vm. An empty text gives an empty list. After a trailing comma, start equals the text's size,
// which substr accepts, so the last piece is empty and is dropped.
std::vector<std::string> splitInclude(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = base::trimSpace(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string numToString(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return valueV(value);
}

// Prints the instance heading, then the panels. Agent, approvals and chat are printed whatever was
// asked for. VM, events and apps are the optional parts, matching the names in the --include
// default, and appear if the answer has them.
void renderAgentState(const base::IO& io, const api::AgentState& state) {
  putState(io, fmt::format("{}  {}\n", output::Bold.render(shown(io, state.Instance.Name), io.color()),
                  output::Gray.render(shown(io, state.Instance.Domain), io.color())));
  output::KeyValue(io, "Env", shown(io, state.Instance.Env));
  output::KeyValue(io, "Checked at", shown(io, state.Instance.CheckedAt));
  renderAgentPanel(io, state.Agent);
  renderApprovalsPanel(io, state.Approvals);
  renderChatPanel(io, state.Chat);
  if (state.VM) renderVMPanel(io, *state.VM);
  if (state.Events) renderEventsPanel(io, *state.Events);
  if (state.Apps) renderAppsTable(io, *state.Apps);
  putState(io, "\n");
}

void watchLoop(const RunContext& ctx, const std::function<void()>& step, std::chrono::milliseconds interval) {
  auto clear = [&] {
    ctx.io.out() << kClearScreen;
    ctx.io.out().flush();
  };
  // The first step runs outside the try block, so an error at the start ends the command instead
  // of being repeated at each refresh.
  clear();
  step();
  // Ticks keep a fixed rhythm from the start; a step slower than the interval makes the next
  // tick come at once rather than piling up.
  auto deadline = ctx.clock.now() + interval;
  for (;;) {
    const auto now = ctx.clock.now();
    // Rounding up keeps the loop from waking before the deadline: 4999.3 ms left means a sleep of
    // 5000 ms.
    if (deadline > now) ctx.clock.sleep(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    // Cleared before the step, so a failed refresh leaves its error on an empty screen, not below
    // old values that look current.
    clear();
    try {
      // A failure here is printed to standard error and the loop carries on, so a passing network
      // fault does not end the watch.
      step();
    } catch (...) {
      ctx.io.err() << output::Red.render("error: ", ctx.io.color()) << output::OutsideTextErr(ctx.io, errorText(std::current_exception()))
                   << "\n";
      ctx.io.err().flush();
    }
    // With a 5 s interval and a tick at 5, a step ending at 7 leaves the deadline at 10 and a wait
    // of 3 s. A step ending at 17 finds that deadline passed, so it moves to 17: the next tick
    // comes at once, and the one after is due at 22.
    deadline += interval;
    const auto after = ctx.clock.now();
    if (deadline < after) deadline = after;
  }
}

cli::CommandPtr newInstanceAgentStateCmd() {
  // Held by the run callback too, since the flags write into it after this function has returned.
  auto opts = std::make_shared<AgentStateOptions>();
  auto cmd = cli::Command::make({
      .use = "agent-state <name-or-id>",
      .short_ = "Show the complete observable state of one instance's AI agent",
      .long_ =
          "Fetch the full agent and apps state of an instance in one request: instance metadata,\n"
          "the agent's thinking state and last dispatch, pending approvals and device pairing,\n"
          "the last 10 chat messages, recent gateway log lines, VM health (gateway service,\n"
          "ports, OpenClaw version) and a per-app inventory with file sizes, systemd state,\n"
          "database row counts and dashboard tile count.\n"
          "\n"
          "The TILES column of the apps table turns red when two or more entries for an app are\n"
          "found in ~/www/index.html, which brings duplicate dashboard tiles to light.\n"
          "\n"
          "--watch refreshes every 5 seconds with an ANSI screen clear. -o json passes the API's\n"
          "answer on for other programs.",
      .example = "  vandu instance agent-state my-instance\n"
                 "  vandu instance agent-state my-instance --watch\n"
                 "  vandu instance agent-state my-instance --include=vm,apps\n"
                 "  vandu instance agent-state my-instance --events-since 2026-05-01T12:00:00Z\n"
                 "  vandu instance agent-state my-instance -o json",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceAgentState(runContext(), *opts, args[0]); },
  });
  cmd->flags().boolVar(&opts->watch, "watch", "", false, "Refresh every 5 seconds (ANSI-clear)");
  // The text goes to splitInclude, so blanks around the names are allowed.
  cmd->flags().stringVar(&opts->include, "include", "", "apps,events,vm",
                         "Comma-separated sections to include");
  cmd->flags().stringVar(&opts->eventsSince, "events-since", "", "",
                         "Only return event lines after this RFC3339 timestamp");
  return cmd;
}

}  // namespace vandu::commands
