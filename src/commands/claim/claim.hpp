// The claim commands' run functions, shared with `init --manifest`.
#pragma once

#include <string>

#include "commands/context.hpp"
#include "lifecycle/claim_apply.hpp"

namespace vandu::commands {

// The claim run's surroundings from the run context: the home folder, standard output, the
// clock, LoadAPIURL and LoadAPIKey (a missing key counts as none).
lifecycle::ClaimEnv claimEnv(RunContext& ctx);

void runClaimApply(RunContext& ctx, const std::string& manifestPath, bool dryRun, bool noCallback);

}  // namespace vandu::commands
