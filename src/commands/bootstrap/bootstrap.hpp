// The first-boot run function, shared with `init`.
#pragma once

#include "commands/context.hpp"

namespace vandu::commands {

// `vandu bootstrap [--force]` with the run context's client and output.
void runBootstrap(RunContext& ctx, bool force);

}  // namespace vandu::commands
