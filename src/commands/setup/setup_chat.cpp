#include "commands/setup/setup.hpp"
#include "commands/stubs.hpp"

namespace vandu::commands {

void runSetupChat(cli::Command& cmd, const cli::Args& args) { notAvailable()(cmd, args); }
cli::CommandPtr newSetupVerifyChatCmd() { return stubCmd({.use = "verify-chat"}); }

}  // namespace vandu::commands
