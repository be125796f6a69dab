#include "commands/setup/setup.hpp"
#include "commands/stubs.hpp"

namespace vandu::commands {

cli::CommandPtr newSetupInstanceCmd() { return stubCmd({.use = "instance"}); }

}  // namespace vandu::commands
