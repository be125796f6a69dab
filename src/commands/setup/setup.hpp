// The `setup` group: the commands that connect an instance to its integrations. The group and
// the Telegram and transcription commands live in setup.cpp and setup_telegram.cpp, the web-chat
// installation and its check in setup_chat.cpp, the pre-warmed hand-over in setup_instance.cpp.
#pragma once

#include "cli/command.hpp"

namespace vandu::commands {

cli::CommandPtr newSetupTelegramCmd();
cli::CommandPtr newSetupTelegramChannelCmd();
cli::CommandPtr newSetupTranscriptionCmd();
// The action of `setup chat` (the group builds that child itself).
void runSetupChat(cli::Command& cmd, const cli::Args& args);
cli::CommandPtr newSetupVerifyChatCmd();
cli::CommandPtr newSetupInstanceCmd();

}  // namespace vandu::commands
