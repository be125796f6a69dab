// `vandu setup`: a group with no action of its own (run bare, it prints its help).
#include "commands/setup/setup.hpp"

#include "commands/commands.hpp"

namespace vandu::commands {

cli::CommandPtr newSetupCmd() {
  auto cmd = cli::Command::make({.use = "setup",
                                 .short_ = "Set up integrations for your vandu",
                                 .long_ = "Set up integrations like Telegram for your vandu instance."});
  cmd->addCommand(newSetupTelegramCmd());
  cmd->addCommand(newSetupTelegramChannelCmd());
  cmd->addCommand(newSetupTranscriptionCmd());
  cmd->addCommand(cli::Command::make({.use = "chat", .short_ = "Install VanduChat messaging infrastructure", .run = runSetupChat}));
  cmd->addCommand(newSetupVerifyChatCmd());
  cmd->addCommand(newSetupInstanceCmd());
  return cmd;
}

}  // namespace vandu::commands
