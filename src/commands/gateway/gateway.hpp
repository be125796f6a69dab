// `vandu gateway restart` as a run function: the chat notices (unless quiet), the restart of the
// gateway unit and the wait for it to become active. Throws when the restart fails or the unit is
// not active 30 seconds later (the command exits 1).
#pragma once

#include "commands/context.hpp"

namespace vandu::commands {

void runGatewayRestart(RunContext& ctx, bool quiet);

}  // namespace vandu::commands
