// Constructors of the top-level commands that the root registers, and the actions of the
// root's inline commands that live with their command families. Each command family defines
// its constructor in its own source file.
#pragma once

#include "cli/command.hpp"

namespace vandu::commands {

// Authentication.
cli::CommandPtr newLoginCmd();
cli::CommandPtr newAuthCmd();
void runLogout(cli::Command& cmd, const cli::Args& args);  // `logout` and `auth logout`
cli::CommandPtr newLogoutCmd();  // built by the root; `auth logout` is the same command

// Utility commands.
cli::CommandPtr newVersionCmd();
cli::CommandPtr newHealthCmd();
cli::CommandPtr newStatusCmd();
cli::CommandPtr newCompletionCmd();
cli::CommandPtr newHelpJSONCmd();
cli::CommandPtr newDocsCmd();

// Operator instance management and fleet views.
cli::CommandPtr newInstanceCmd();
cli::CommandPtr newProvisionCmd();
cli::CommandPtr newFleetCmd();
cli::CommandPtr newLiveStatusCmd();
cli::CommandPtr newGatewayCheckCmd();
cli::CommandPtr newChatSearchCmd();
cli::CommandPtr newChatTailCmd();
cli::CommandPtr newHetznerCmd();

// OpenClaw runtime management.
cli::CommandPtr newConfigCmd();
cli::CommandPtr newOpenClawCmd();
cli::CommandPtr newProjectsCmd();

// Instance host services.
cli::CommandPtr newDomainCmd();
cli::CommandPtr newGatewayCmd();
cli::CommandPtr newLogCmd();
cli::CommandPtr newMagicFixCmd();
cli::CommandPtr newMetricsCmd();
cli::CommandPtr newSSHCmd();
cli::CommandPtr newSSOCmd();

// Instance lifecycle on the host.
cli::CommandPtr newBootstrapCmd();
cli::CommandPtr newClaimCmd();
cli::CommandPtr newEnableCmd();
cli::CommandPtr newInitCmd();
cli::CommandPtr newReconcileCmd();
cli::CommandPtr newUpdateCmd();

// Chat, channels and speech.
cli::CommandPtr newChatDispatchCmd();
cli::CommandPtr newChatRelayCmd();
cli::CommandPtr newClaudeCodeCmd();
cli::CommandPtr newCompactCmd();
cli::CommandPtr newConfirmCmd();
cli::CommandPtr newSendFileCmd();
cli::CommandPtr newSendImageCmd();
cli::CommandPtr newSendVoiceCmd();
cli::CommandPtr newSessionCmd();
cli::CommandPtr newSetupCmd();
cli::CommandPtr newSTTCmd();
cli::CommandPtr newTTSCmd();

// Apps platform.
cli::CommandPtr newAppCmd();
// Children of `app` with files of their own (app/app_delete.cpp, app_db.cpp, app_logs.cpp,
// app_probe.cpp, app_refresh_lib.cpp).
cli::CommandPtr newAppDeleteCmd();
cli::CommandPtr newAppDbCmd();
cli::CommandPtr newAppLogsCmd();
cli::CommandPtr newAppProbeCmd();
cli::CommandPtr newAppRefreshLibCmd();
// Children of `app probe` (app/app_probe*.cpp).
cli::CommandPtr newAppProbeAssetsCmd();
cli::CommandPtr newAppProbeBrowserCmd();
cli::CommandPtr newAppProbeMobileCmd();
cli::CommandPtr newAppProbeE2ECmd();
// `app ai` and the children other code builds on (app/app_ai.cpp, app/app_ai_diagnose.cpp).
cli::CommandPtr newAppAiCmd();
cli::CommandPtr newAppAiListCmd();
cli::CommandPtr newAppAiDiagnoseCmd();
cli::CommandPtr newBrowserCmd();
cli::CommandPtr newBrowserEnsureCmd();
cli::CommandPtr newBrowserStartCmd();
cli::CommandPtr newBundleCmd();
cli::CommandPtr newLighthouseCmd();
cli::CommandPtr newScreenshotCmd();

// Agent toolbox.
cli::CommandPtr newAiCmd();
cli::CommandPtr newDeckCmd();
cli::CommandPtr newDocCmd();
cli::CommandPtr newGeoCmd();
cli::CommandPtr newLlmsTxtCmd();
cli::CommandPtr newPDFCmd();
cli::CommandPtr newSkillsCmd();
cli::CommandPtr newWorkspaceCmd();
cli::CommandPtr newZipCmd();

// Administration and analytics.
cli::CommandPtr newAiCostsCmd();
cli::CommandPtr newAiRequestsCmd();
cli::CommandPtr newAiUsageCmd();
cli::CommandPtr newAlertsCmd();
cli::CommandPtr newAPIKeysCmd();
cli::CommandPtr newBillingCmd();
cli::CommandPtr newBrandCmd();
cli::CommandPtr newBudgetAnalyticsCmd();
cli::CommandPtr newFeedbackCmd();
cli::CommandPtr newFindCmd();
cli::CommandPtr newPaymentsCmd();
cli::CommandPtr newPromptsCmd();
cli::CommandPtr newPurchasesCmd();
cli::CommandPtr newReferralCmd();
cli::CommandPtr newRevenueHistoryCmd();
cli::CommandPtr newSubsCmd();
cli::CommandPtr newTeamCmd();
cli::CommandPtr newUsersCmd();
cli::CommandPtr newWaitlistCmd();
void runDaily(cli::Command& cmd, const cli::Args& args);              // `daily`
void runEngagementMetrics(cli::Command& cmd, const cli::Args& args);  // `engagement-metrics`

}  // namespace vandu::commands
