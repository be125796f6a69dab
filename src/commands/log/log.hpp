// The `log` command group's pieces, shared between its two source files.
#pragma once

#include "cli/command.hpp"

namespace vandu::commands {

cli::CommandPtr newLogWriteCmd();
cli::CommandPtr newLogChatEventCmd();
cli::CommandPtr newLogHealthPulseCmd();
cli::CommandPtr newLogShowCmd();
cli::CommandPtr newLogTailCmd();

}  // namespace vandu::commands
