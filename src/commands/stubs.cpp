// Placeholders for the command families that are not built yet. Each constructor below is
// replaced by the real one in the family's own source file; remove it from here then.
#include "commands/stubs.hpp"

#include "base/error.hpp"
#include "commands/commands.hpp"

namespace vandu::commands {

using cli::CommandSpec;
using cli::ExactArgs;
using cli::MaximumNArgs;
using cli::MinimumNArgs;

cli::Action notAvailable() {
  return [](cli::Command& cmd, const cli::Args&) { throw Error(cmd.commandPath() + " is not available yet"); };
}

cli::CommandPtr stubCmd(CommandSpec spec) {
  if (!spec.run) spec.run = notAvailable();
  return cli::Command::make(std::move(spec));
}

cli::CommandPtr stubGroup(CommandSpec spec, std::vector<cli::CommandPtr> children) {
  auto cmd = cli::Command::make(std::move(spec));
  for (auto& c : children) cmd->addCommand(std::move(c));
  return cmd;
}

cli::CommandPtr stubGroup(CommandSpec spec, std::initializer_list<const char*> leafUses) {
  std::vector<cli::CommandPtr> children;
  for (const char* use : leafUses) children.push_back(stubCmd({.use = use}));
  return stubGroup(std::move(spec), std::move(children));
}

// ---- Operator instance management ---------------------------------------------------------------


// ---- OpenClaw runtime management ----------------------------------------------------------------


// ---- Instance host services ---------------------------------------------------------------------


// ---- Instance lifecycle on the host -------------------------------------------------------------


// ---- Chat, channels and speech ------------------------------------------------------------------

// ---- Apps platform ------------------------------------------------------------------------------

cli::CommandPtr newAppDbCmd() {
  return stubGroup({.use = "db", .short_ = "Database operations scoped to a single app"},
                   {"apply", "migrate", "query", "tables"});
}

cli::CommandPtr newAppLogsCmd() { return stubCmd({.use = "logs <name>", .short_ = "Tail the app's journal"}); }

cli::CommandPtr newAppProbeCmd() {
  return stubGroup({.use = "probe", .short_ = "HTTP probes against the app (internal port or external URL)"},
                   {"internal", "external", "assets", "browser", "mobile", "e2e"});
}

cli::CommandPtr newBrowserCmd() { return stubGroup({.use = "browser"}, {"ensure", "start", "stop", "status"}); }

cli::CommandPtr newLighthouseCmd() { return stubCmd({.use = "lighthouse <url>"}); }
cli::CommandPtr newScreenshotCmd() { return stubCmd({.use = "screenshot <url>"}); }

// ---- Agent toolbox ------------------------------------------------------------------------------

cli::CommandPtr newGeoCmd() { return stubGroup({.use = "geo"}, {"enrich"}); }

cli::CommandPtr newLlmsTxtCmd() {
  return stubGroup({.use = "llms-txt", .short_ = "Helpers for authoring a site's llms.txt"},
                   std::vector<cli::CommandPtr>{stubCmd({.use = "scaffold <url>", .args = ExactArgs(1)})});
}

cli::CommandPtr newSkillsCmd() { return stubGroup({.use = "skills"}, {"sync"}); }
cli::CommandPtr newWorkspaceCmd() { return stubGroup({.use = "workspace"}, {"check", "ack", "update"}); }

// ---- Administration and analytics ---------------------------------------------------------------

cli::CommandPtr newAiCostsCmd() { return stubCmd({.use = "ai-costs"}); }
cli::CommandPtr newAiRequestsCmd() { return stubCmd({.use = "ai-requests"}); }
cli::CommandPtr newAiUsageCmd() { return stubCmd({.use = "ai-usage"}); }
cli::CommandPtr newAlertsCmd() { return stubGroup({.use = "alerts"}, {"list", "dismiss"}); }
cli::CommandPtr newAPIKeysCmd() { return stubGroup({.use = "api-keys"}, {"list", "create", "delete", "revoke"}); }

cli::CommandPtr newBillingCmd() {
  return stubGroup({.use = "billing"}, {"show", "ledger", "credit", "set", "costs", "extend-trial"});
}

cli::CommandPtr newBudgetAnalyticsCmd() { return stubCmd({.use = "budget-analytics"}); }

cli::CommandPtr newFindCmd() { return stubCmd({.use = "find <query>", .aliases = {"search"}}); }
cli::CommandPtr newPaymentsCmd() { return stubCmd({.use = "payments"}); }

cli::CommandPtr newPurchasesCmd() { return stubCmd({.use = "purchases"}); }
cli::CommandPtr newReferralCmd() { return stubGroup({.use = "referral"}, {"link"}); }
cli::CommandPtr newRevenueHistoryCmd() { return stubCmd({.use = "revenue-history"}); }
cli::CommandPtr newSubsCmd() { return stubCmd({.use = "subs"}); }

cli::CommandPtr newUsersCmd() {
  return stubGroup({.use = "users"}, {"list", "show", "create", "update", "update-email"});
}

cli::CommandPtr newWaitlistCmd() { return stubGroup({.use = "waitlist"}, {"list", "invite"}); }

void runDaily(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }
void runEngagementMetrics(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }

}  // namespace vandu::commands
