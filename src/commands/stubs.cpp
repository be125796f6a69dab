// Placeholders for the command families that are not built yet. Each constructor below is
// replaced by the real one in the family's own source file; remove it from here then.
#include "commands/stubs.hpp"

#include "base/error.hpp"
#include "commands/commands.hpp"

namespace vandu::commands {

using cli::CommandSpec;
using cli::ExactArgs;
using cli::MaximumNArgs;
using cli::MinimumNArgs;

cli::Action notAvailable() {
  return [](cli::Command& cmd, const cli::Args&) { throw Error(cmd.commandPath() + " is not available yet"); };
}

cli::CommandPtr stubCmd(CommandSpec spec) {
  if (!spec.run) spec.run = notAvailable();
  return cli::Command::make(std::move(spec));
}

cli::CommandPtr stubGroup(CommandSpec spec, std::vector<cli::CommandPtr> children) {
  auto cmd = cli::Command::make(std::move(spec));
  for (auto& c : children) cmd->addCommand(std::move(c));
  return cmd;
}

cli::CommandPtr stubGroup(CommandSpec spec, std::initializer_list<const char*> leafUses) {
  std::vector<cli::CommandPtr> children;
  for (const char* use : leafUses) children.push_back(stubCmd({.use = use}));
  return stubGroup(std::move(spec), std::move(children));
}

// ---- Apps platform ------------------------------------------------------------------------------

cli::CommandPtr newAppProbeBrowserCmd() { return stubCmd({.use = "browser"}); }
cli::CommandPtr newAppProbeMobileCmd() { return stubCmd({.use = "mobile"}); }

}  // namespace vandu::commands
