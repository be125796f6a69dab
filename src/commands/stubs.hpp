// Placeholders for commands whose families are not built yet. They carry the real names,
// aliases, subcommand names, help groups and hidden marks (so the tree, help and the root's
// name rules are right), and their actions fail with "<command path> is not available yet".
#pragma once

#include <initializer_list>
#include <vector>

#include "cli/command.hpp"

namespace vandu::commands {

// An action that fails with "vandu instance list is not available yet".
cli::Action notAvailable();

// A leaf placeholder: `spec` with notAvailable() as its action.
cli::CommandPtr stubCmd(cli::CommandSpec spec);

// A group placeholder (no action of its own) with the given children.
cli::CommandPtr stubGroup(cli::CommandSpec spec, std::vector<cli::CommandPtr> children);

// A group placeholder whose children are leaf placeholders with the given `use` texts.
cli::CommandPtr stubGroup(cli::CommandSpec spec, std::initializer_list<const char*> leafUses);

}  // namespace vandu::commands
