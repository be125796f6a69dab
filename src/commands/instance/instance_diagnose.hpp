// `instance diagnose`: the service's plain or deep diagnosis of an instance.
#pragma once

#include <string_view>

#include "base/io.hpp"

namespace vandu::commands {

// Prints a deep diagnosis answer as a checklist: the instance line, the overall verdict, each
// group of checks (groups sorted by name) and the issues with their suggestions. An answer that
// is not an object, or has no `checks` object, is printed as raw JSON instead.
void renderDeepDiagnose(const base::IO& io, std::string_view data);

}  // namespace vandu::commands
