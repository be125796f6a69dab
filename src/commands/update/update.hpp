// `vandu update`: the maintenance run (timers, skills, web-chat and dashboard files, heals,
// migrations, the single-sign-on back-fill) and, as its last step, the self-update of the
// executable.
#pragma once

#include <string>

#include "base/clock.hpp"
#include "cli/command.hpp"

namespace vandu::commands {

// What a run reads from its surroundings; tests fill it in and call the run in-process.
struct UpdateEnv {
  std::string home{};                  // the home folder; empty when unknown
  std::string version{};               // the tool's own version; empty: the build's
  std::string executable{};            // the running executable; empty: /proc/self/exe
  base::Clock clock = base::Clock::real();
};

// The command body. Throws only the self-update's errors; the finish line is logged on every
// way out.
void runUpdate(bool autoMode, const UpdateEnv& env);

// The self-update (the run's last step): ask the service for the current CLI version and, when
// it is newer, download "<base>/cli/vandu-linux-amd64" over HTTPS and rename it over the resolved
// executable. Human lines only in manual mode.
void selfUpdate(bool autoMode, const UpdateEnv& env);

// After a manual update: count the workspace templates with updates waiting, cache the count and
// print the notice on standard error when it is above 0. Silent on every failure.
void checkWorkspaceAfterUpdate(const std::string& apiURL);

// "[vandu update] <auto|manual> <message>" on standard error.
void updateLog(bool autoMode, const std::string& message);

// The asset name of this build: "vandu-linux-amd64".
std::string selfUpdateAssetName();

}  // namespace vandu::commands
