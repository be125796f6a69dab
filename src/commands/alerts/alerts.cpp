// `vandu alerts`: the service's alerts about instances, listed (optionally one status or one
// instance) and dismissed one at a time. Which alerts a key sees is the service's decision.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "api/alerts.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

struct AlertsListOptions {
  std::string status;
  std::string instance;
};

// A member of an alert as text: empty when absent or not text.
std::string textMember(const nlohmann::json& alert, const char* key) {
  if (!alert.is_object()) return "";
  auto it = alert.find(key);
  if (it == alert.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The alerts of a list answer and the total the service reports (0 when it gives none): the
// envelope {"alerts": [...], "total": n} or a bare list. Nothing when the answer is neither.
struct AlertPage {
  nlohmann::json alerts = nlohmann::json::array();
  long long total = 0;
};

// A list whose every entry is an alert object (null counts as an empty alert).
bool isAlertList(const nlohmann::json& list) {
  if (!list.is_array()) return false;
  for (const auto& a : list) {
    if (!a.is_object() && !a.is_null()) return false;
  }
  return true;
}

std::optional<AlertPage> readAlertPage(const std::string& body) {
  auto tree = base::tryParseJSON(body, base::JsonNumbers::Exact);
  if (!tree) return std::nullopt;
  if (tree->is_object()) {
    // The envelope reads when "total" is absent, null or an integer and "alerts" is a list.
    auto total = tree->find("total");
    const bool totalReads = total == tree->end() || total->is_null() || total->is_number_integer();
    auto list = tree->find("alerts");
    if (!totalReads || list == tree->end() || !isAlertList(*list)) return std::nullopt;
    AlertPage page;
    page.alerts = *list;
    if (total != tree->end() && total->is_number_integer()) page.total = total->get<long long>();
    return page;
  }
  if (isAlertList(*tree)) {
    AlertPage page;
    page.alerts = *tree;
    return page;
  }
  return std::nullopt;
}

void runAlertsList(const RunContext& ctx, const AlertsListOptions& opts) {
  std::string instanceID;
  if (!opts.instance.empty()) instanceID = resolveInstance(ctx, opts.instance);
  const std::string body = api::ListAlerts(*ctx.client, opts.status, instanceID);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  auto page = readAlertPage(body);
  if (!page) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  if (page->alerts.empty()) {
    output::Success(ctx.io, "No alerts");
    return;
  }
  output::Table table(ctx.io, {"ID", "Severity", "Title", "Status"});
  for (const auto& alert : page->alerts) {
    table.append({output::ShortID(textMember(alert, "id")), textMember(alert, "severity"),
                  output::Truncate(textMember(alert, "title"), 50), textMember(alert, "status")});
  }
  table.render();
  const long long shown = static_cast<long long>(page->alerts.size());
  const long long total = page->total > 0 ? page->total : shown;
  auto& out = ctx.io.out();
  out << fmt::format("\n{} alert(s) shown", shown);
  if (total > shown) out << fmt::format(" (of {} total)", total);
  out << "\n";
  out.flush();
}

void runAlertsDismiss(const RunContext& ctx, const std::string& id) {
  const std::string body = api::DismissAlert(*ctx.client, id);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, body);
    return;
  }
  output::Success(ctx.io, fmt::format("Alert {} dismissed", output::ShortID(id)));
}

cli::CommandPtr newAlertsListCmd() {
  auto opts = std::make_shared<AlertsListOptions>();
  auto cmd = cli::Command::make({
      .use = "list",
      .short_ = "List alerts",
      .long_ = "List alerts with their id, severity, title and status.\n\n"
               "Filter by status with --status (open, dismissed) and by instance with --instance\n"
               "(name or id). JSON output (-o json) returns the full alert objects, including the\n"
               "instance details and timestamps.",
      .example = "  vandu alerts list\n"
                 "  vandu alerts list --status open\n"
                 "  vandu alerts list --instance my-bot\n"
                 "  vandu alerts list --status open --instance my-bot -o json",
      .aliases = {"ls"},
      .run = [opts](cli::Command&, const cli::Args&) { runAlertsList(runContext(), *opts); },
  });
  cmd->flags().stringVar(&opts->status, "status", "", "", "Filter by status (open, dismissed)");
  cmd->flags().stringVar(&opts->instance, "instance", "", "", "Filter by instance name or ID");
  return cmd;
}

cli::CommandPtr newAlertsDismissCmd() {
  return cli::Command::make({
      .use = "dismiss <id>",
      .short_ = "Dismiss an alert",
      .example = "  vandu alerts dismiss 3f2a9c1e-8b7d-4e6f-a5c4-1b2d3e4f5a6b\n"
                 "  vandu alerts dismiss 3f2a9c1e-8b7d-4e6f-a5c4-1b2d3e4f5a6b -o json",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runAlertsDismiss(runContext(), args[0]); },
  });
}

}  // namespace

cli::CommandPtr newAlertsCmd() {
  auto cmd = cli::Command::make({.use = "alerts", .short_ = "Manage alerts"});
  cmd->addCommand(newAlertsListCmd());
  cmd->addCommand(newAlertsDismissCmd());
  return cmd;
}

}  // namespace vandu::commands
