// Placeholders for the command families that are not built yet. Each constructor below is
// replaced by the real one in the family's own source file; remove it from here then.
#include "commands/stubs.hpp"

#include "base/error.hpp"
#include "commands/brand_client.hpp"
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

cli::CommandPtr newAppProbeBrowserCmd() { return stubCmd({.use = "browser"}); }
cli::CommandPtr newAppProbeMobileCmd() { return stubCmd({.use = "mobile"}); }
cli::CommandPtr newAppProbeE2ECmd() { return stubCmd({.use = "e2e"}); }

cli::CommandPtr newLighthouseCmd() { return stubCmd({.use = "lighthouse <url>"}); }

// ---- Administration and analytics ---------------------------------------------------------------

cli::CommandPtr newAiCostsCmd() { return stubCmd({.use = "ai-costs"}); }
cli::CommandPtr newAiRequestsCmd() { return stubCmd({.use = "ai-requests"}); }
cli::CommandPtr newAiUsageCmd() { return stubCmd({.use = "ai-usage"}); }
cli::CommandPtr newAlertsCmd() { return stubGroup({.use = "alerts"}, {"list", "dismiss"}); }
cli::CommandPtr newAPIKeysCmd() { return stubGroup({.use = "api-keys"}, {"list", "create", "delete", "revoke"}); }

cli::CommandPtr newBillingCmd() {
  return stubGroup({.use = "billing"}, {"show", "ledger", "credit", "set", "costs", "extend-trial"});
}

// The brand group sets up its own client in place of the root's pre-run.
cli::CommandPtr newBrandCmd() {
  return stubGroup({.use = "brand", .persistentPreRun = [](cli::Command&, const cli::Args&) { initBrandClient(); }},
                   {"logos", "colors", "fonts", "animations"});
}

cli::CommandPtr newBudgetAnalyticsCmd() { return stubCmd({.use = "budget-analytics"}); }

cli::CommandPtr newFeedbackCmd() {
  return stubGroup({.use = "feedback"},
                   {"list", "show", "submit", "update", "delete", "comment", "update-status", "finished"});
}

cli::CommandPtr newFindCmd() { return stubCmd({.use = "find <query>", .aliases = {"search"}}); }
cli::CommandPtr newPaymentsCmd() { return stubCmd({.use = "payments"}); }

cli::CommandPtr newPromptsCmd() {
  return stubGroup({.use = "prompts"},
                   {"list", "show", "create", "update", "delete", "delete-screenshot", "rate", "reviews",
                    "delete-review", "dedup-screenshots", "admin-reviews", "admin-update-review",
                    "admin-delete-review", "regenerate-images"});
}

cli::CommandPtr newPurchasesCmd() { return stubCmd({.use = "purchases"}); }
cli::CommandPtr newReferralCmd() { return stubGroup({.use = "referral"}, {"link"}); }
cli::CommandPtr newRevenueHistoryCmd() { return stubCmd({.use = "revenue-history"}); }
cli::CommandPtr newSubsCmd() { return stubCmd({.use = "subs"}); }
cli::CommandPtr newTeamCmd() { return stubGroup({.use = "team"}, {"show", "members", "cap", "invite", "invites"}); }

cli::CommandPtr newUsersCmd() {
  return stubGroup({.use = "users"}, {"list", "show", "create", "update", "update-email"});
}

cli::CommandPtr newWaitlistCmd() { return stubGroup({.use = "waitlist"}, {"list", "invite"}); }

void runDaily(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }
void runEngagementMetrics(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }

}  // namespace vandu::commands
