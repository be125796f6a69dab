// The run functions of `vandu workspace`, for in-process tests.
#pragma once

#include "commands/context.hpp"

namespace vandu::commands {

void runWorkspaceCheck(RunContext& ctx);
// `json` is the command's own --json; -o json (ctx.json) has the same effect.
void runWorkspaceUpdate(RunContext& ctx, bool json);
void runWorkspaceAck(RunContext& ctx);

}  // namespace vandu::commands
