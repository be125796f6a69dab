// The `setup` group: the commands that connect an instance to its integrations. The group and
// the Telegram and transcription commands live in setup.cpp and setup_telegram.cpp, the web-chat
// installation and its check in setup_chat.cpp, the pre-warmed hand-over in setup_instance.cpp.
#pragma once

#include <functional>
#include <string>

#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::base {
class IO;
}
namespace vandu::lifecycle {
struct SetupInstanceOutput;
}

namespace vandu::commands {

// The example bot token that the token messages quote.
inline constexpr const char* kTelegramExampleToken = "864209753:Qm7TzWx4Kp2NvR8sLd3Hf6Yc9Bg5Jn1Xa0E";

// The id of the instance a setup command acts on: the one argument through the name resolver;
// without one, the only instance of the first page of the caller's list ("you don't have any
// instances yet", "you have multiple instances — please specify one: a, b").
std::string resolveSetupInstance(const RunContext& ctx, const cli::Args& args);

// Shows how to get a bot token from @BotFather, asks for it on standard output and reads one line
// of standard input, trimmed. Input that ends before a line break fails ("failed to read input:
// EOF").
std::string promptForToken(const RunContext& ctx);

cli::CommandPtr newSetupTelegramCmd();
cli::CommandPtr newSetupTelegramChannelCmd();
cli::CommandPtr newSetupTranscriptionCmd();
// The action of `setup chat` (the group builds that child itself).
void runSetupChat(cli::Command& cmd, const cli::Args& args);
cli::CommandPtr newSetupVerifyChatCmd();
cli::CommandPtr newSetupInstanceCmd();
// Runs `run` with the printer of `setup instance` on `io`: the run's lines on standard output, its
// waits for services as a progress line on standard error when that is a terminal (the step's
// unfinished header written again in place after it when standard output is one too).
void withSetupInstanceOutput(const base::IO& io, const std::function<void(const lifecycle::SetupInstanceOutput&)>& run);

}  // namespace vandu::commands
