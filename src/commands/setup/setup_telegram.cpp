#include "commands/setup/setup.hpp"
#include "commands/stubs.hpp"

namespace vandu::commands {

cli::CommandPtr newSetupTelegramCmd() { return stubCmd({.use = "telegram"}); }
cli::CommandPtr newSetupTelegramChannelCmd() { return stubCmd({.use = "telegram-channel"}); }
cli::CommandPtr newSetupTranscriptionCmd() { return stubCmd({.use = "transcription"}); }

}  // namespace vandu::commands
