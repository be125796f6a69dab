// The `bundle` group: a thin client of the service's starter-kit API, plus `bundle test`, which
// checks this instance's readiness for kits without the API.
#pragma once

#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

cli::CommandPtr newBundleExportCmd();
cli::CommandPtr newBundleInstallCmd();
cli::CommandPtr newBundleRemoveCmd();
cli::CommandPtr newBundleTestCmd();

// Runs the eight readiness checks on the home folder and prints them (JSON with `jsonOut`);
// fails with "one or more checks failed" after the report when one did.
void runBundleTest(RunContext& ctx, const std::string& home, bool jsonOut);

}  // namespace vandu::commands
