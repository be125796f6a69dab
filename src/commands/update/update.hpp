// `vandu update`: the maintenance run (timers, skills, web-chat and dashboard files, heals,
// migrations, the single-sign-on back-fill) and, as its last step, the self-update of the
// executable.
#pragma once

#include <string>

#include "cli/command.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// A run reads its surroundings from the run context: the home folder (steps that need one are
// skipped when it is empty), the tool's version and executable for the self-update, the clock
// and the IO it prints to. Whether it runs for the timer (`--auto`) is its own parameter.

// The command body. Throws only the self-update's errors; the finish line is logged on every
// way out.
void runUpdate(const RunContext& ctx, bool autoMode);

// The self-update (the run's last step): ask the service for the current CLI version and, when
// it is newer, download "<base>/cli/vandu-linux-amd64" over HTTPS and rename it over the resolved
// executable. Human lines only in manual mode.
void selfUpdate(const RunContext& ctx, bool autoMode);

// After a manual update: count the workspace templates with updates waiting, cache the count and
// print the notice on standard error of `io` when it is above 0. Silent on every failure.
void checkWorkspaceAfterUpdate(const base::IO& io, const std::string& apiURL);

// "[vandu update] <auto|manual> <message>" on standard error of `io`.
void updateLog(const base::IO& io, bool autoMode, const std::string& message);

// The asset name of this build: "vandu-linux-amd64".
std::string selfUpdateAssetName();

}  // namespace vandu::commands
