// `vandu sso test`: the single-sign-on preflight of this instance.
#pragma once

#include "base/io.hpp"
#include "cli/command.hpp"
#include "sso/sso_health.hpp"

namespace vandu::commands {

cli::CommandPtr newSSOTestCmd();

// Prints the result: with `jsonOut` the JSON object alone, else one line per check and a
// closing success or warning line (all on standard output).
void emitSSOHealth(const base::IO& io, const sso::ssoHealthResult& result, bool jsonOut);

}  // namespace vandu::commands
