// The `instance` command group and the constructors of its children, each built in the file of
// its family.
#pragma once

#include "cli/command.hpp"

namespace vandu::commands {

// Declares the factories that newInstanceCmd calls to fill the `instance` group, so the group
// needs to know nothing of a child's options or run logic. They take no arguments and return a
// finished command. A new subcommand needs a declaration here, a definition in a source file and
// an entry in the addCommands list of instance.cpp.
cli::CommandPtr newInstanceListCmd();
cli::CommandPtr newInstanceShowCmd();
cli::CommandPtr newInstanceStartCmd();
cli::CommandPtr newInstanceStopCmd();
cli::CommandPtr newInstanceRestartCmd();
cli::CommandPtr newInstanceRestartGatewayCmd();
cli::CommandPtr newInstanceExecCmd();
cli::CommandPtr newInstanceSSHCmd();
cli::CommandPtr newInstanceGrantCmd();
cli::CommandPtr newInstanceDiagnoseCmd();
cli::CommandPtr newInstanceAuditCmd();
cli::CommandPtr newInstanceMagicFixCmd();
cli::CommandPtr newInstanceSelfRepairCmd();
cli::CommandPtr newInstanceFixTelegramCmd();
cli::CommandPtr newInstanceUpdateOpenClawCmd();
cli::CommandPtr newInstanceConfigureCmd();
cli::CommandPtr newInstanceRegenerateCaddyCmd();
cli::CommandPtr newInstanceSyncGatewayTokenCmd();
cli::CommandPtr newInstanceChatResetCmd();
cli::CommandPtr newInstanceLogsCmd();
cli::CommandPtr newInstanceGatewayLogsCmd();
cli::CommandPtr newInstanceInspectCmd();
cli::CommandPtr newInstanceConfigCmd();
cli::CommandPtr newInstanceChatDebugCmd();
cli::CommandPtr newInstanceChatMessagesCmd();
cli::CommandPtr newInstanceChatTimelineCmd();
// Declared in instance_activity.hpp as well; the two declarations have to keep the same signature.
cli::CommandPtr newInstanceActivityCmd();
cli::CommandPtr newInstanceAgentStateCmd();
cli::CommandPtr newInstanceFixLogCmd();
cli::CommandPtr newInstanceTestAPICmd();
cli::CommandPtr newInstanceCreateCmd();
cli::CommandPtr newInstanceRenameCmd();
cli::CommandPtr newInstanceForceStatusCmd();

}  // namespace vandu::commands
