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

// ---- Authentication -----------------------------------------------------------------------------

cli::CommandPtr newLoginCmd() {
  return stubCmd({.use = "login [profile]", .short_ = "Authenticate with the Vandu API", .args = MaximumNArgs(1)});
}

cli::CommandPtr newAuthCmd() {
  return stubGroup({.use = "auth", .short_ = "Authentication and profile management"},
                   std::vector<cli::CommandPtr>{
                       newLoginCmd(),
                       stubCmd({.use = "status", .short_ = "Show current authentication status"}),
                       stubCmd({.use = "logout [profile]",
                                .short_ = "Remove stored credentials",
                                .long_ = "Remove a profile's stored credentials. Defaults to the active profile.\n\n"
                                         "If the removed profile was active, the CLI switches to the next available "
                                         "profile.",
                                .args = MaximumNArgs(1),
                                .run = runLogout}),
                       stubCmd({.use = "switch <profile>", .short_ = "Switch active profile", .args = ExactArgs(1)}),
                       stubCmd({.use = "list", .short_ = "List all auth profiles", .aliases = {"ls"}}),
                   });
}

void runLogout(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }

// ---- Utility commands -------------------------------------------------------------------------

cli::CommandPtr newVersionCmd() { return stubCmd({.use = "version", .short_ = "Show CLI and server version"}); }

cli::CommandPtr newHealthCmd() { return stubCmd({.use = "health", .short_ = "Check API health"}); }

cli::CommandPtr newStatusCmd() {
  return stubCmd({.use = "status",
                  .short_ = "Show current instance status (VM shorthand)",
                  .long_ = "When run on a Vandu VM, auto-detects the current instance and shows its status."});
}

cli::CommandPtr newCompletionCmd() {
  return stubCmd({
      .use = "completion [bash|zsh|fish|powershell]",
      .short_ = "Generate shell completion scripts",
      .long_ = "Generate shell completion scripts for vandu.\n"
               "\n"
               "To load completions:\n"
               "\n"
               "Bash:\n"
               "  $ source <(vandu completion bash)\n"
               "  $ vandu completion bash > /etc/bash_completion.d/vandu\n"
               "\n"
               "Zsh:\n"
               "  $ source <(vandu completion zsh)\n"
               "  $ vandu completion zsh > \"${fpath[1]}/_vandu\"\n"
               "\n"
               "Fish:\n"
               "  $ vandu completion fish | source\n"
               "  $ vandu completion fish > ~/.config/fish/completions/vandu.fish\n",
      .args = ExactArgs(1),
      .disableFlagsInUseLine = true,
      .validArgs = {"bash", "zsh", "fish", "powershell"},
  });
}

cli::CommandPtr newHelpJSONCmd() {
  return stubCmd({.use = "help-json", .short_ = "Output all commands as structured JSON (for LLM agents)"});
}

cli::CommandPtr newDocsCmd() { return stubCmd({.use = "docs", .short_ = "Show links to developer documentation"}); }

// ---- Operator instance management ---------------------------------------------------------------

cli::CommandPtr newInstanceCmd() {
  auto cmd = cli::Command::make({.use = "instance", .short_ = "Manage instances", .aliases = {"instances", "i"}});
  cmd->addGroup({"basic", "Basic Commands:"});
  cmd->addGroup({"remote", "Remote Access (works on ANY instance, requires an approval via browser):"});
  cmd->addGroup({"troubleshoot", "Troubleshooting & Repair:"});
  cmd->addGroup({"debug", "Debugging & Logs:"});
  cmd->addGroup({"admin", "Admin:"});

  struct Child {
    const char* use;
    const char* group;
    const char* short_;
    cli::ArgRule args;
  };
  const Child children[] = {
      {"list", "basic", "List instances", nullptr},
      {"show <name-or-id>", "basic", "Show instance details", ExactArgs(1)},
      {"start <name-or-id>", "basic", "Start an instance", ExactArgs(1)},
      {"stop <name-or-id>", "basic", "Stop an instance", ExactArgs(1)},
      {"restart <name-or-id>", "basic", "Restart an instance (full VM reboot)", ExactArgs(1)},
      {"restart-gateway <name-or-id>", "basic", "Restart the OpenClaw gateway service", ExactArgs(1)},
      {"exec <name-or-id> <command>", "remote",
       "Run a shell command on ANY instance (remote exec via Agent, bypasses VM isolation)", MinimumNArgs(2)},
      {"ssh <name-or-id>", "remote", "Open/close SSH port on ANY instance (for direct SSH from internet)",
       ExactArgs(1)},
      {"grant <name-or-id> [<name-or-id>...]", "remote", "Approve once for a trusted window across MULTIPLE instances",
       MinimumNArgs(1)},
      {"diagnose <name-or-id>", "troubleshoot", "Run diagnostics on an instance", ExactArgs(1)},
      {"audit [name-or-id]", "troubleshoot", "Show expected vs actual port and gateway configuration",
       MaximumNArgs(1)},
      {"magic-fix <name-or-id>", "troubleshoot",
       "Magic fix — auto-diagnose and repair common issues (chat, Telegram, gateway)", ExactArgs(1)},
      {"fix <name-or-id>", "troubleshoot", "Alias for magic-fix (auto-diagnose and repair common issues)",
       ExactArgs(1)},
      {"fix-telegram <name-or-id>", "troubleshoot", "Diagnose and fix Telegram issues on an instance", ExactArgs(1)},
      {"update-openclaw <name-or-id>", "troubleshoot", "Update OpenClaw on an instance", ExactArgs(1)},
      {"configure <name-or-id>", "troubleshoot", "Configure an instance (Vandu AI + optional Telegram)",
       ExactArgs(1)},
      {"regenerate-caddy <name-or-id>", "troubleshoot", "Regenerate host Caddy config for an instance", ExactArgs(1)},
      {"sync-gateway-token <name-or-id>", "troubleshoot", "Sync gateway auth token from VM to database",
       ExactArgs(1)},
      {"chat-reset <name-or-id>", "troubleshoot", "Reset chat session and clear AI context on an instance",
       ExactArgs(1)},
      {"logs [name-or-id]", "debug", "Show instance logs", MaximumNArgs(1)},
      {"gateway-logs <name-or-id>", "debug", "Show parsed gateway logs from an instance", ExactArgs(1)},
      {"inspect <name-or-id>", "debug", "Quick health snapshot of an instance", ExactArgs(1)},
      {"config <name-or-id>", "debug", "Show OpenClaw configuration for an instance", ExactArgs(1)},
      {"chat-debug <name-or-id>", "debug", "Debug chat/gateway connectivity for an instance", ExactArgs(1)},
      {"chat-messages <name-or-id>", "debug", "Show chat messages stored in the database", ExactArgs(1)},
      {"chat-timeline <name-or-id>", "debug", "Show chronological timeline of chat events for debugging",
       ExactArgs(1)},
      {"activity <name-or-id>", "debug", "Show last activity and recent gateway messages for an instance",
       ExactArgs(1)},
      {"agent-state <name-or-id>", "debug", "Show the complete observable state of one instance's AI agent",
       ExactArgs(1)},
      {"fix-log <name-or-id>", "debug", "Show logs from the last Magic Fix repair run", ExactArgs(1)},
      {"test-api <name-or-id>", "debug", "Test API connectivity from inside an instance", ExactArgs(1)},
      {"create <name>", "admin", "Create a new instance", ExactArgs(1)},
      {"rename <name-or-id> <new-name>", "admin", "Rename an instance", ExactArgs(2)},
      {"force-status <name> <status>", "admin", "Force-update instance status (admin)", ExactArgs(2)},
  };
  for (const Child& c : children) {
    auto child = stubCmd({.use = c.use, .short_ = c.short_, .groupID = c.group, .args = c.args});
    if (child->name() == "list") child->aliases = {"ls"};
    if (child->name() == "fix") child->hidden = true;
    cmd->addCommand(child);
  }
  return cmd;
}

cli::CommandPtr newProvisionCmd() { return stubCmd({.use = "provision [name]"}); }
cli::CommandPtr newFleetCmd() { return stubCmd({.use = "fleet"}); }
cli::CommandPtr newLiveStatusCmd() { return stubCmd({.use = "live-status"}); }
cli::CommandPtr newGatewayCheckCmd() { return stubCmd({.use = "gateway-check"}); }
cli::CommandPtr newChatSearchCmd() { return stubCmd({.use = "chat-search <query>"}); }
cli::CommandPtr newChatTailCmd() { return stubCmd({.use = "chat-tail"}); }
cli::CommandPtr newHetznerCmd() { return stubGroup({.use = "hetzner"}, {"sync-names"}); }

// ---- OpenClaw runtime management ----------------------------------------------------------------

cli::CommandPtr newConfigCmd() {
  return stubGroup({.use = "config", .short_ = "Manage OpenClaw configuration"},
                   std::vector<cli::CommandPtr>{
                       stubCmd({.use = "generate", .short_ = "Generate openclaw.json from ~/.vandu/ config files"})});
}

cli::CommandPtr newOpenClawCmd() { return stubGroup({.use = "openclaw"}, {"update", "heal-modules"}); }

cli::CommandPtr newProjectsCmd() {
  return stubGroup({.use = "projects", .short_ = "Manage Projects-mode on this VM"},
                   std::vector<cli::CommandPtr>{
                       stubCmd({.use = "enable", .short_ = "Enable Projects-mode on this VM (opt-in, reversible)"}),
                       stubCmd({.use = "spec", .short_ = "Print the embedded Projects-mode migration spec"}),
                   });
}

// ---- Instance host services ---------------------------------------------------------------------

cli::CommandPtr newDomainCmd() {
  return stubGroup({.use = "domain"}, std::vector<cli::CommandPtr>{
                                          stubCmd({.use = "add"}),
                                          stubCmd({.use = "list"}),
                                          stubCmd({.use = "remove", .aliases = {"rm", "delete"}}),
                                      });
}

cli::CommandPtr newGatewayCmd() {
  return stubGroup({.use = "gateway"}, std::vector<cli::CommandPtr>{
                                           stubCmd({.use = "restart"}),
                                           stubCmd({.use = "post-restart-notify", .hidden = true}),
                                           stubCmd({.use = "report-started", .hidden = true}),
                                       });
}

cli::CommandPtr newLogCmd() {
  return stubGroup({.use = "log"}, {"write", "chat-event", "health-pulse", "show", "tail"});
}

cli::CommandPtr newMagicFixCmd() {
  return stubCmd({.use = "magic-fix", .short_ = "Local magic fix — auto-diagnose and repair this instance"});
}

cli::CommandPtr newMetricsCmd() { return stubGroup({.use = "metrics"}, {"push"}); }

cli::CommandPtr newSSHCmd() {
  return stubGroup({.use = "ssh"}, std::vector<cli::CommandPtr>{
                                       stubCmd({.use = "add-key"}),
                                       stubCmd({.use = "remove-key"}),
                                       stubCmd({.use = "status"}),
                                       stubCmd({.use = "reap", .hidden = true}),
                                   });
}

cli::CommandPtr newSSOCmd() { return stubGroup({.use = "sso"}, {"verify", "mint", "test", "set-secret", "sweep"}); }

// ---- Instance lifecycle on the host -------------------------------------------------------------

cli::CommandPtr newBootstrapCmd() { return stubGroup({.use = "bootstrap"}, {"install"}); }
cli::CommandPtr newClaimCmd() { return stubGroup({.use = "claim"}, {"apply", "pull"}); }
cli::CommandPtr newEnableCmd() { return stubGroup({.use = "enable"}, {"bundles", "sso"}); }

cli::CommandPtr newInitCmd() {
  return stubCmd({.use = "init", .short_ = "Initialize / re-converge this VM (dispatcher: bootstrap/claim/reconcile)"});
}

cli::CommandPtr newReconcileCmd() { return stubCmd({.use = "reconcile"}); }
cli::CommandPtr newUpdateCmd() { return stubCmd({.use = "update"}); }

// ---- Chat, channels and speech ------------------------------------------------------------------

cli::CommandPtr newChatDispatchCmd() {
  return stubCmd({.use = "chat-dispatch",
                  .short_ = "Send a user message to the local VanduChat session and trigger AI dispatch"});
}

cli::CommandPtr newChatRelayCmd() { return stubCmd({.use = "chat-relay"}); }

cli::CommandPtr newClaudeCodeCmd() {
  return stubGroup({.use = "claude-code", .aliases = {"cc"}},
                   {"install", "start-session", "reset-session", "stop-session", "submit-oauth", "set-token", "pair",
                    "status", "doctor"});
}

cli::CommandPtr newCompactCmd() {
  return stubCmd({.use = "compact", .short_ = "Trigger conversation compaction for the active VanduChat session"});
}

cli::CommandPtr newConfirmCmd() {
  return stubGroup({.use = "confirm"},
                   std::vector<cli::CommandPtr>{
                       stubCmd({.use = "request <title> [description]", .args = cli::RangeArgs(1, 2)}),
                       stubCmd({.use = "status <id>", .args = ExactArgs(1)}),
                   });
}

cli::CommandPtr newSendFileCmd() { return stubCmd({.use = "send-file <file>"}); }
cli::CommandPtr newSendImageCmd() { return stubCmd({.use = "send-image <file>"}); }
cli::CommandPtr newSendVoiceCmd() { return stubCmd({.use = "send-voice <file>"}); }

cli::CommandPtr newSessionCmd() {
  return stubGroup({.use = "session", .short_ = "Manage the OpenClaw agent session on this instance"},
                   std::vector<cli::CommandPtr>{stubCmd({.use = "clear",
                                                         .short_ = "Clear the AI session — archive transcripts and "
                                                                   "start fresh",
                                                         .args = cli::NoArgs()})});
}

cli::CommandPtr newSetupCmd() {
  return stubGroup({.use = "setup",
                    .short_ = "Set up integrations for your vandu",
                    .long_ = "Set up integrations like Telegram for your vandu instance."},
                   {"telegram", "telegram-channel", "transcription", "chat", "verify-chat", "instance"});
}

cli::CommandPtr newSTTCmd() {
  return stubCmd({.use = "stt <audio-file>", .short_ = "Transcribe an audio file to text", .args = ExactArgs(1)});
}

cli::CommandPtr newTTSCmd() {
  return stubCmd({.use = "tts [text]", .short_ = "Generate a voice message from text", .args = MaximumNArgs(1)});
}

// ---- Apps platform ------------------------------------------------------------------------------

cli::CommandPtr newAppCmd() {
  return stubGroup({.use = "app", .short_ = "Manage apps on this instance"},
                   std::vector<cli::CommandPtr>{
                       stubCmd({.use = "create <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "delete <name>"}),
                       stubCmd({.use = "hide <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "show <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "public <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "private <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "rename <name> <new-title>", .args = ExactArgs(2)}),
                       stubCmd({.use = "set <name>"}),
                       stubCmd({.use = "reorder <slug> [<slug> ...]", .args = MinimumNArgs(1)}),
                       stubCmd({.use = "db"}),
                       stubCmd({.use = "restart <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "status <name>", .args = ExactArgs(1)}),
                       stubCmd({.use = "logs <name>"}),
                       stubGroup({.use = "probe"}, {"browser"}),
                       stubCmd({.use = "ai"}),
                       stubCmd({.use = "refresh-lib [<name>]"}),
                   });
}

cli::CommandPtr newBrowserCmd() { return stubGroup({.use = "browser"}, {"ensure", "start", "stop", "status"}); }

cli::CommandPtr newBundleCmd() {
  return stubGroup({.use = "bundle", .short_ = "List and manage vandu starter kits"},
                   {"list", "export", "install", "doctor", "update", "status", "remove", "uninstall", "test"});
}

cli::CommandPtr newLighthouseCmd() { return stubCmd({.use = "lighthouse <url>"}); }
cli::CommandPtr newScreenshotCmd() { return stubCmd({.use = "screenshot <url>"}); }

// ---- Agent toolbox ------------------------------------------------------------------------------

cli::CommandPtr newAiCmd() { return stubGroup({.use = "ai"}, {"image", "assess-image"}); }
cli::CommandPtr newDeckCmd() { return stubCmd({.use = "deck"}); }
cli::CommandPtr newDocCmd() { return stubGroup({.use = "doc"}, {"extract"}); }
cli::CommandPtr newGeoCmd() { return stubGroup({.use = "geo"}, {"enrich"}); }

cli::CommandPtr newLlmsTxtCmd() {
  return stubGroup({.use = "llms-txt", .short_ = "Helpers for authoring a site's llms.txt"},
                   std::vector<cli::CommandPtr>{stubCmd({.use = "scaffold <url>", .args = ExactArgs(1)})});
}

cli::CommandPtr newPDFCmd() { return stubCmd({.use = "pdf"}); }
cli::CommandPtr newSkillsCmd() { return stubGroup({.use = "skills"}, {"sync"}); }
cli::CommandPtr newWorkspaceCmd() { return stubGroup({.use = "workspace"}, {"check", "ack", "update"}); }
cli::CommandPtr newZipCmd() { return stubCmd({.use = "zip [sources...]"}); }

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
