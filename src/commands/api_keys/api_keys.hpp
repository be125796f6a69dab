// `api-keys` (alias `keys`): list, create, delete and revoke the service's API keys (admin).
// Answers are passed through as the service sends them.
#pragma once

#include <string>
#include <vector>

#include "commands/context.hpp"

namespace vandu::commands {

void runAPIKeysList(const RunContext& ctx);
void runAPIKeysCreate(const RunContext& ctx, const std::string& name, const std::string& permission,
                      const std::vector<std::string>& scopes);
void runAPIKeysDelete(const RunContext& ctx, const std::string& id);
void runAPIKeysRevoke(const RunContext& ctx, const std::string& id);

}  // namespace vandu::commands
