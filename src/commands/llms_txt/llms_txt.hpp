// The run function of `vandu llms-txt scaffold`, for in-process tests.
#pragma once

#include <string>

#include "commands/context.hpp"
#include "docs/llms_scaffold.hpp"

namespace vandu::commands {

void runLlmsTxtScaffold(RunContext& ctx, const std::string& rawURL, int maxPages);

}  // namespace vandu::commands
