// The fleet views: `fleet`, `gateway-check`, `hetzner sync-names` and `live-status`, each over
// the staff endpoints of the service.
#include "base/json.hpp"
#include "commands/fleet/fleet.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "api/operator_views.hpp"
#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/commands.hpp"
#include "output/fmt_duration.hpp"
#include "output/status_icons.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Writes text to standard output; on a terminal, control characters other than our own colour
// sequences are dropped. Text from the service goes in through shown(), which drops those too.
void put(const base::IO& io, const std::string& text) {
  io.out() << (io.outIsTerminal() ? output::terminalSafe(text) : text);
}

std::string shown(const base::IO& io, const std::string& text) { return output::OutsideText(io, text); }

// printf's "%.0f" / "%.1f" / "%.2f": the exact value rounded half to even.
std::string fixed(double v, int decimals) {
  // snprintf cuts a longer result to fit the buffer. Exact ties go to the even digit: 2.5 without
  // decimals gives "2", and 0.125 with two decimals gives "0.12".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---- fleet ---------------------------------------------------------------------------------------

struct FleetOptions {
  // Costs a second request, whose failure does not fail the command.
  bool chat = false;
  bool includeConfig = false;
};

// Shared by the section headings of the fleet view, so they all get the same width.
constexpr int kFleetRuleWidth = 33;

void fleetHeading(const base::IO& io, const std::string& title) { put(io, blockTitle(title, kFleetRuleWidth, io.color())); }

// The chat-health answer, or nothing when the request fails.
std::optional<std::string> fetchChatHealth(const RunContext& ctx) {
  // Chat health is an extra: when its request fails, runFleet goes on with the overview alone.
  try {
    return ctx.client->Get("/api/v1/diagnostics/chat_health");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The overview is fetched first and outside a try block, so its failure ends the command. After
// that there are two paths: JSON output hands the answers on with little change, and the text view
// parses them and leaves the layout to renderFleet.
void runFleet(const RunContext& ctx, const FleetOptions& opts) {
  const std::string overview = api::DiagnosticsOverview(*ctx.client, opts.includeConfig);

  if (ctx.json) {
    // The shape of the JSON depends on this flag: without --chat the service's answer is printed
    // as it is, and with it both answers sit under "chat" and "overview".
    if (!opts.chat) {
      output::PrintRawJSON(ctx.io, overview);
      return;
    }
    const auto chat = fetchChatHealth(ctx);
    // When chat health could not be fetched, the bare overview is printed, as if --chat had not
    // been given. A script that passes --chat must be ready for that shape.
    if (!chat) {
      output::PrintRawJSON(ctx.io, overview);
      return;
    }
    auto generic = [](const std::string& body) {
      // A body that is not valid JSON becomes null, so the combined object keeps both of its keys.
      return base::tryParseJSON(body).value_or(nlohmann::json());
    };
    // Nested braces whose first elements are strings make nlohmann::json build an object and not
    // an array.
    output::PrintJSON(ctx.io, nlohmann::json{{"chat", generic(*chat)}, {"overview", generic(overview)}});
    return;
  }

  const auto tree = base::tryParseJSON(overview);
  // The renderer looks up sections by key, so an answer that is not a JSON object is printed raw
  // instead.
  if (!tree || !tree->is_object()) {
    output::PrintRawJSON(ctx.io, overview);
    return;
  }
  std::optional<nlohmann::json> chatHealth;
  if (opts.chat) {
    if (const auto body = fetchChatHealth(ctx)) {
      auto parsed = base::tryParseJSON(*body);
      // Anything other than an object leaves chatHealth empty, and renderFleet then leaves out the
      // whole section.
      if (parsed && parsed->is_object()) chatHealth = std::move(*parsed);
    }
  }
  // The time is read once, so all ages in the table are measured from the same moment.
  renderFleet(ctx.io, *tree, chatHealth, base::inLocal(base::fromTimePoint(ctx.clock.wallNow())));
}

// ---- gateway-check -----------------------------------------------------------------------------

struct GatewayCheckOptions {
  bool last = false;
};

// decode(body), a failure wrapped as "unexpected response: …".
template <class Decode>
auto decodeOrUnexpected(Decode decode, const std::string& body) {
  // Takes the decoder as an argument, so the id of a new check and a full check report share one
  // error path. The catch branch returns nothing, so the function depends on wrapError throwing.
  try {
    return decode(body);
  } catch (...) {
    wrapError("unexpected response", std::current_exception());
  }
}

// Raw sequences for the trouble counts in printGatewayCheckResults, used where Red.render would
// follow the colour switch.
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// ---- hetzner sync-names ------------------------------------------------------------------------

void runHetznerSyncNames(const RunContext& ctx, bool apply) {
  const std::string body = api::HetznerSyncNames(*ctx.client, apply);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  api::HetznerSyncResult result;
  try {
    // An answer that cannot be decoded is printed raw, not turned into an error: the request has
    // been answered by then, and the body is the one account of what it did.
    result = api::decodeHetznerSyncResult(body);
  } catch (const std::exception&) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  output::Table table(ctx.io, {"Instance", "Action", "From", "To", "Note"});
  int rows = 0;
  for (const auto& change : result.Changes) {
    // Rows that need no action stay out of the table. The summary line below comes from a separate
    // map and can still count them, so the table may be shorter than the totals suggest.
    if (change.Action == "already_ok" || change.Action == "orphan_already_tagged") continue;
    table.append({shown(ctx.io, change.InstanceName), shown(ctx.io, change.Action), shown(ctx.io, change.FromName), shown(ctx.io, change.ToName),
                  shown(ctx.io, output::Truncate(change.Detail, 40))});
    // Counts the rows actually added. This decides whether the table is drawn and whether the hint
    // about --apply makes sense.
    ++rows;
  }
  if (rows > 0) {
    table.render();
    put(ctx.io, "\n");
  }
  // Whether this was a dry run is taken from the answer and not from the flag, so the line states
  // what the service reports.
  output::Success(ctx.io, fmt::format("{} — scanned {} instance(s): {}",
                              result.Apply ? "APPLIED" : "DRY RUN", result.Scanned,
                              summaryLine(result.Summary)));
  // Shown just for a dry run that listed something; with no rows there is nothing to apply.
  if (!result.Apply && rows > 0) output::Warn(ctx.io, "Re-run with --apply to perform these renames.");
}

// ---- live-status -------------------------------------------------------------------------------

void runLiveStatus(const RunContext& ctx, bool listCancelled) {
  // Declared outside the try block so that the error wrapping covers the request alone and not the
  // printing that follows.
  api::LiveStatusResponse s;
  try {
    s = api::GetLiveStatus(*ctx.client, listCancelled);
  } catch (...) {
    wrapError("failed to fetch live status", std::current_exception());
  }
  if (ctx.json) {
    // Prints the decoded record, encoded again, and not the service's body as received.
    output::PrintJSON(ctx.io, s);
    return;
  }
  put(ctx.io, "\n" + output::Bold.render("Live Status", ctx.io.color()) + "\n\n");
  output::KeyValue(ctx.io, "Subscribers", fmt::format("{} total", s.TotalSubscribers));
  put(ctx.io, fmt::format("  Active: {} · Cancelled: {}\n", s.ActiveSubscribers, s.CancelledSubscribers));
  // The names need the flag and a non-empty list; the cancelled count above is printed either way.
  if (listCancelled && !s.CancelledSubscribersList.empty()) {
    put(ctx.io, "  Cancel-at-period-end (still paying until ends_at):\n");
    for (const auto& c : s.CancelledSubscribersList) {
      put(ctx.io, fmt::format("    · {} — ends {}\n", shown(ctx.io, c.Username), shown(ctx.io, c.EndsAt)));
    }
  }
  put(ctx.io, "\n");
  output::KeyValue(ctx.io, "Running Instances", fmt::format("{} total", s.RunningInstances.Total));
  put(ctx.io, fmt::format("  Free: {} · Prepaid: {} · Trial: {}\n", s.RunningInstances.Free,
                  s.RunningInstances.Prepaid, s.RunningInstances.Trial));
  put(ctx.io, "\n");
  // Amounts are given two decimals, so 12.5 prints as "€12.50 total".
  output::KeyValue(ctx.io, "AI Budget", "€" + fixed(s.AIBudget.TotalEUR, 2) + " total");
  put(ctx.io, "  Free: €" + fixed(s.AIBudget.FreeEUR, 2) + " · Paid: €" + fixed(s.AIBudget.PaidEUR, 2) +
      "\n");
  put(ctx.io, "\n");
}

}  // namespace

// ---- fleet ---------------------------------------------------------------------------------------

std::string fleetLastActive(const nlohmann::json& instance, const base::Time& now, bool color) {
  // Takes the newest of three timestamps. Missing, empty or unreadable ones are skipped, so one
  // bad value does not hide the others; if none can be used the cell says "never".
  std::optional<base::Time> latest;
  for (const char* key : {"last_active", "last_user_message", "last_openclaw_activity"}) {
    const std::string text = base::textOrEmpty(instance, key);
    if (text.empty()) continue;
    const auto t = base::tryParseRFC3339(text);
    if (t && (!latest || *t > *latest)) latest = t;
  }
  if (!latest) return output::Gray.render("never", color);
  const auto age = base::sub(now, *latest);
  const std::string text = output::fmtDuration(age) + " ago";
  // Green is under 24 hours, red starts at 604800 seconds, which is exactly 7 days, and yellow
  // lies between. An instance last active 6 days and 23 hours ago is yellow; one hour later it
  // turns red. The comparison uses the age itself, not the formatted text.
  if (age < std::chrono::hours(24)) return output::Green.render(text, color);
  if (age >= std::chrono::seconds(604800)) return output::Red.render(text, color);
  return output::Yellow.render(text, color);
}

// Each section is drawn only when its part of the answer is present, so a partial answer still
// renders. Rows that are not objects are skipped, and missing text fields become empty cells.
void renderFleet(const base::IO& io, const nlohmann::json& overview, const std::optional<nlohmann::json>& chatHealth,
                 const base::Time& now) {
  if (const auto* summary = base::objectAt(overview, "summary")) {
    fleetHeading(io, "Fleet Summary");
    auto line = [&io](const std::string& label, const std::string& value) {
      // Labels are padded to 14 columns after a two-space indent, so the values line up.
      // "Running:" gets 6 spaces of padding before the separating space.
      put(io, fmt::format("  {} {}\n", base::padRight(label, 14), value));
    };
    // Total and running are shown even when zero, as long as the number is present. Stopped and
    // error appear only above zero, so a healthy fleet gets no red lines.
    if (auto total = base::numberAt(*summary, "total")) line("Total:", fixed(*total, 0));
    if (auto running = base::numberAt(*summary, "running")) {
      line("Running:", output::Green.render(fixed(*running, 0), io.color()));
    }
    if (auto stopped = base::numberAt(*summary, "stopped"); stopped && *stopped > 0) {
      line("Stopped:", output::Red.render(fixed(*stopped, 0), io.color()));
    }
    if (auto error = base::numberAt(*summary, "error"); error && *error > 0) {
      line("Error:", output::Red.render(fixed(*error, 0), io.color()));
    }
  }

  if (const auto* instances = base::listAt(overview, "instances");
      instances && !instances->empty()) {
    fleetHeading(io, "Instances");
    output::Table table(io, {"Name", "Status", "Server", "Owner", "Last Active", "Domain"});
    for (const auto& inst : *instances) {
      if (!inst.is_object()) continue;
      table.append({shown(io, base::textOrEmpty(inst, "name")),
                    output::StatusIcon(base::textOrEmpty(inst, "status"), io.color()),
                    shown(io, base::textOrEmpty(inst, "server")), shown(io, base::textOrEmpty(inst, "user")),
                    fleetLastActive(inst, now, io.color()), shown(io, base::textOrEmpty(inst, "domain"))});
    }
    table.render();
  }

  if (const auto* servers = base::listAt(overview, "servers"); servers && !servers->empty()) {
    fleetHeading(io, "Servers");
    for (const auto& server : *servers) {
      if (!server.is_object()) continue;
      // The colon is added before padding so that it sticks to the name. A server without a count
      // shows 0 instances.
      put(io, fmt::format("  {} {} instance(s)\n",
                      base::padRight(shown(io, base::textOrEmpty(server, "name")) + ":", 14),
                      fixed(base::numberAt(server, "instance_count").value_or(0), 0)));
    }
  }

  // The heading depends on having chat health at all; without an "instances" list it stands alone.
  if (chatHealth) {
    fleetHeading(io, "Chat Health");
    if (const auto* list = base::listAt(*chatHealth, "instances")) {
      for (const auto& inst : *list) {
        if (!inst.is_object()) continue;
        const std::string status = base::textOrEmpty(inst, "chat_status");
        // The icon function gets the status as received, while the printed word goes through
        // shown().
        put(io, fmt::format("  {} {} {}\n", base::padRight(shown(io, base::textOrEmpty(inst, "name")) + ":", 20),
                        output::statusIcon(status, io.color()), shown(io, status)));
      }
    }
  }
  put(io, "\n");
}

cli::CommandPtr newFleetCmd() {
  auto opts = std::make_shared<FleetOptions>();
  auto cmd = cli::Command::make({
      .use = "fleet",
      .short_ = "Fleet overview — all instances with status and health",
      .run = [opts](cli::Command&, const cli::Args&) { runFleet(runContext(), *opts); },
  });
  cmd->flags().boolVar(&opts->chat, "chat", "", false, "Include chat health status");
  cmd->flags().boolVar(&opts->includeConfig, "include-config", "", false,
                       "Include full openclaw.json config per instance");
  return cmd;
}

// ---- gateway-check -----------------------------------------------------------------------------

void triggerGatewayCheck(const RunContext& ctx, const GatewayCheckPoll& poll) {
  // Creates a check, then polls it by id until it is completed or the time limit runs out.
  // Progress is drawn on one line that is rewritten with each poll, and the report itself is left
  // to printGatewayCheckResults.
  auto& out = ctx.io.out();
  out << "Triggering gateway check... ";
  out.flush();
  std::string created;
  try {
    // The create request is handed over as a callable, so the approval step wraps it. The polls
    // further down are plain reads and do not go through it.
    created = gate::withConfirmation(
        ctx.client, [&] { return api::CreateGatewayCheck(*ctx.client); }, ctx.clock);
  } catch (...) {
    // Ends the "Triggering gateway check..." line with its outcome before the error is raised.
    output::Warn(ctx.io, "failed");
    wrapError("failed to trigger gateway check", std::current_exception());
  }
  // Decoded before "started" is printed: without a readable id there would be nothing to poll.
  const std::string id = decodeOrUnexpected(api::decodeGatewayCheckID, created);
  output::Success(ctx.io, "started");
  out << "Checking instances...\n";
  out.flush();

  const base::Clock& clock = ctx.clock;
  // The service reports no final state other than "completed", so the wait has a limit of its
  // own; the check goes on at the service and stays readable with --last.
  const auto deadline = clock.now() + poll.limit;
  while (true) {
    // Counts the coming pause in, so no sleep runs past the deadline. With a limit of 60 s, an
    // interval of 5 s and instant answers, the last poll falls at 60 s and the next round gives
    // up. An interval longer than the limit gives up before the first poll.
    if (clock.now() + poll.interval > deadline) {
      // The progress line has no newline of its own, so one is written before the error text.
      out << "\n";
      out.flush();
      throw Error(fmt::format(
          "gateway check {} did not complete within {}; it may still be running on the server — "
          "view its results later with 'vandu gateway-check --last'",
          id, base::formatDuration(poll.limit)));
    }
    clock.sleep(poll.interval);
    std::string body;
    try {
      // A failed fetch ends the wait at once; it is not retried within the limit.
      body = api::GetGatewayCheck(*ctx.client, id);
    } catch (...) {
      wrapError("failed to fetch results", std::current_exception());
    }
    const auto check = decodeOrUnexpected(api::decodeGatewayCheck, body);
    // Written straight (numbers only): the carriage return brings the cursor back so each poll
    // overwrites the line.
    out << fmt::format("\r  Progress: {}/{} instances checked", check.CheckedCount,
                       check.TotalInstances);
    // Without a newline the text could stay in the buffer, and the progress would not be seen
    // until later.
    out.flush();
    if (check.Status == "completed") {
      out << "\n";
      printGatewayCheckResults(ctx, check);
      return;
    }
  }
}

void showLastGatewayCheck(const RunContext& ctx) {
  std::string body;
  try {
    body = api::GetGatewayCheck(*ctx.client, "");
  } catch (...) {
    wrapError("failed to fetch gateway check", std::current_exception());
  }
  // Returns before decoding, so with JSON output the stored answer is shown even if its shape is
  // not understood. A check that was just triggered prints the decoded record instead.
  if (ctx.json) {
    ctx.io.out() << output::OutsideText(ctx.io, body) << "\n";
    ctx.io.out().flush();
    return;
  }
  printGatewayCheckResults(ctx, decodeOrUnexpected(api::decodeGatewayCheck, body));
}

// Prints the totals, then goes over the results twice: once for gateways that are not active,
// listed as issues, and once for active ones worth a warning. An instance therefore appears under
// one of the two headings and not under both.
void printGatewayCheckResults(const RunContext& ctx, const api::GatewayCheck& check) {
  if (ctx.json) {
    output::PrintJSON(ctx.io, check);
    return;
  }
  put(ctx.io, "\n");
  output::KeyValue(ctx.io, "Status", shown(ctx.io, check.Status));
  output::KeyValue(ctx.io, "Total instances", std::to_string(check.TotalInstances));
  output::KeyValue(ctx.io, "Healthy", std::to_string(check.HealthyCount));
  // The counts of trouble are always red, whatever --no-color says.
  if (check.UnhealthyCount > 0) {
    output::KeyValue(ctx.io, "Unhealthy", fmt::format("{}{}{}", kRed, check.UnhealthyCount, kReset));
  }
  if (check.ErrorCount > 0) {
    output::KeyValue(ctx.io, "Errors", fmt::format("{}{}{}", kRed, check.ErrorCount, kReset));
  }
  // The duration is optional in the record, and the line is left out when there is none.
  if (check.DurationSeconds) output::KeyValue(ctx.io, "Duration", fixed(*check.DurationSeconds, 1) + "s");

  bool anyIssue = false;
  for (const auto& r : check.Results) {
    if (r.GatewayStatus == "active") continue;
    // The heading is printed with the first issue found, so a check without issues shows no empty
    // section.
    if (!anyIssue) put(ctx.io, "\nIssues:\n");
    anyIssue = true;
    std::string detail = shown(ctx.io, r.GatewayStatus);
    if (!r.ErrorMessage.empty()) detail += " — " + shown(ctx.io, r.ErrorMessage);
    if (r.HasTTSOpenAIKey) detail += " [has tts.openai key]";
    put(ctx.io, fmt::format("  ✗ {} {} {}\n", base::padRight(shown(ctx.io, r.InstanceName), 20),
                    base::padRight(shown(ctx.io, r.Server), 8), detail));
  }

  // Collected first and printed afterwards, because the heading depends on whether there are any.
  std::vector<std::string> warnings;
  for (const auto& r : check.Results) {
    if (r.GatewayStatus != "active") continue;
    // 10 restarts give no warning, 11 do. An instance that also has the key adds a second line.
    if (r.Restarts > 10) warnings.push_back(fmt::format("{} ({} restarts)", shown(ctx.io, r.InstanceName), r.Restarts));
    if (r.HasTTSOpenAIKey) warnings.push_back(shown(ctx.io, r.InstanceName) + " [has tts.openai key]");
  }
  if (!warnings.empty()) {
    put(ctx.io, "\nWarnings (running but notable):\n");
    for (const auto& w : warnings) put(ctx.io, fmt::format("  ⚠ {}\n", w));
  }
  // Judged from the result rows alone, not from the counts printed above: there must be neither an
  // issue nor a warning.
  if (!anyIssue && warnings.empty()) {
    put(ctx.io, "\n");
    output::Success(ctx.io, "All instances healthy");
  }
}

cli::CommandPtr newGatewayCheckCmd() {
  auto opts = std::make_shared<GatewayCheckOptions>();
  auto cmd = cli::Command::make({
      .use = "gateway-check",
      .short_ = "Check gateway health across all running instances",
      .long_ = "Trigger a non-destructive health check of the gateways of all running instances\n"
               "on the server.\n"
               "\n"
               "The check runs asynchronously on the server. This command polls until it\n"
               "completes, then displays the results. Requires an admin approval to trigger.\n"
               "\n"
               "Use --last to view the most recent check without triggering a new one.",
      .run =
          [opts](cli::Command&, const cli::Args&) {
            const RunContext ctx = runContext();
            if (opts->last) {
              showLastGatewayCheck(ctx);
            } else {
              // Called without poll settings, so the defaults from the function's declaration
              // apply.
              triggerGatewayCheck(ctx);
            }
          },
  });
  cmd->flags().boolVar(&opts->last, "last", "", false,
                       "Show the most recent check results without triggering a new one");
  return cmd;
}

// ---- hetzner sync-names ------------------------------------------------------------------------

std::string summaryLine(const std::map<std::string, std::int64_t>& summary) {
  // Fixes both the order and the choice of what is printed, whatever the order in the map. An
  // outcome missing from this list is left out of the line without notice, so a new one has to be
  // added here.
  static const char* const kOutcomes[] = {
      "renamed",       "relabeled",      "planned",
      "already_ok",    "orphan_tagged",  "orphan_planned",
      "orphan_already_tagged", "name_conflict", "skipped_no_user",
      "missing",       "error"};
  std::string line;
  for (const char* key : kOutcomes) {
    auto it = summary.find(key);
    // Zero counts are dropped: renamed=2, planned=0 and error=1 become "renamed=2 error=1".
    if (it == summary.end() || it->second <= 0) continue;
    if (!line.empty()) line += ' ';
    line += fmt::format("{}={}", key, it->second);
  }
  // Also the answer when the map holds nothing but zeros or names that are not listed.
  return line.empty() ? "no changes" : line;
}

cli::CommandPtr newHetznerSyncNamesCmd() {
  // Starts as false, so renaming has to be asked for; without the flag the service is asked for a
  // preview.
  auto apply = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "sync-names",
      .short_ = "Rename Hetzner servers to openclaw-{username} + tag orphans",
      .long_ = "Rename and relabel the Hetzner servers of all instances so the Hetzner Cloud console shows the\n"
               "owning user in the server name (openclaw-{username}).\n"
               "\n"
               "The same pass tags orphans: any project=vandu server that no live\n"
               "instance references and that isn't a backed pool VM gets an orphaned=true\n"
               "label so you can filter + delete the wasted VMs in the console.\n"
               "\n"
               "Dry-run by default: prints what WOULD change and touches nothing. Pass\n"
               "--apply to actually rename + relabel + tag. Requires a support or admin key.",
      .example = "  vandu hetzner sync-names\n"
                 "  vandu hetzner sync-names --apply",
      .args = cli::NoArgs(),
      .run = [apply](cli::Command&, const cli::Args&) { runHetznerSyncNames(runContext(), *apply); },
  });
  cmd->flags().boolVar(apply.get(), "apply", "", false,
                       "Actually rename + relabel (default: dry run preview)");
  return cmd;
}

cli::CommandPtr newHetznerCmd() {
  auto cmd = cli::Command::make({
      .use = "hetzner",
      .short_ = "Hetzner fleet maintenance (operator only)",
  });
  cmd->addCommand(newHetznerSyncNamesCmd());
  return cmd;
}

// ---- live-status -------------------------------------------------------------------------------

cli::CommandPtr newLiveStatusCmd() {
  // Used twice in runLiveStatus: it is sent with the request, and it decides whether the names are
  // printed.
  auto listCancelled = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "live-status",
      .short_ = "Live platform status — subscribers, instances, budget",
      .long_ = "Current snapshot: active subscribers, running instances by type, AI budget split.",
      .run = [listCancelled](cli::Command&, const cli::Args&) { runLiveStatus(runContext(), *listCancelled); },
  });
  cmd->flags().boolVar(listCancelled.get(), "list-cancelled", "", false,
                       "List usernames + period-end dates for the cancelled_subscribers count");
  return cmd;
}

}  // namespace vandu::commands
