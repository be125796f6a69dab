// The `instance` command group: its help groups and its children in registration order.
#include "commands/commands.hpp"
#include "commands/instance/instance.hpp"

namespace vandu::commands {

// Assembles the `instance` command from parts built elsewhere: it makes the parent, registers the
// help groups, then attaches the children. The children come from the factories declared in
// instance.hpp and bring their own flags and run callbacks, so no subcommand behaviour is decided
// here.
cli::CommandPtr newInstanceCmd() {
  auto cmd = cli::Command::make({.use = "instance", .short_ = "Manage instances", .aliases = {"instances", "i"}});
  // The first text is the id a child names in its groupID, as `activity` does with "debug"; the
  // second is the heading. Changing an id here means changing it in the children too.
  cmd->addGroup({"basic", "Basic Commands:"});
  cmd->addGroup({"remote", "Remote Access (works on ANY instance, requires an approval via browser):"});
  cmd->addGroup({"troubleshoot", "Troubleshooting & Repair:"});
  cmd->addGroup({"debug", "Debugging & Logs:"});
  cmd->addGroup({"admin", "Admin:"});
  // A factory left out of this list still compiles, but its command cannot be reached through the
  // group.
  cmd->addCommands({
      newInstanceListCmd(),
      newInstanceShowCmd(),
      newInstanceStartCmd(),
      newInstanceStopCmd(),
      newInstanceRestartCmd(),
      newInstanceRestartGatewayCmd(),
      newInstanceExecCmd(),
      newInstanceSSHCmd(),
      newInstanceGrantCmd(),
      newInstanceDiagnoseCmd(),
      newInstanceAuditCmd(),
      newInstanceMagicFixCmd(),
      newInstanceSelfRepairCmd(),
      newInstanceFixTelegramCmd(),
      newInstanceUpdateOpenClawCmd(),
      newInstanceConfigureCmd(),
      newInstanceRegenerateCaddyCmd(),
      newInstanceSyncGatewayTokenCmd(),
      newInstanceChatResetCmd(),
      newInstanceLogsCmd(),
      newInstanceGatewayLogsCmd(),
      newInstanceInspectCmd(),
      newInstanceConfigCmd(),
      newInstanceChatDebugCmd(),
      newInstanceChatMessagesCmd(),
      newInstanceChatTimelineCmd(),
      newInstanceActivityCmd(),
      newInstanceAgentStateCmd(),
      newInstanceFixLogCmd(),
      newInstanceTestAPICmd(),
      newInstanceCreateCmd(),
      newInstanceRenameCmd(),
      newInstanceForceStatusCmd(),
  });
  return cmd;
}

}  // namespace vandu::commands
