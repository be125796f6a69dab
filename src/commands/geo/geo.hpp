// The run function of `vandu geo enrich`, for in-process tests.
#pragma once

#include <string>

#include "commands/context.hpp"
#include "docs/geo.hpp"

namespace vandu::commands {

// Refuses a slug that is not an app name ("app name must be lowercase alphanumeric with hyphens
// only: %q") before anything is read, then enriches and prints the report.
void runGeoEnrich(RunContext& ctx, const std::string& home, const docs::geoOptions& o);

}  // namespace vandu::commands
