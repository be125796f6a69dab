// Patterns of the instance lifecycle.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include "base/re.hpp"

namespace vandu::lifecycle {

const base::Regex& bundleSlugRe();  // a starter-kit slug that may name a folder

}  // namespace vandu::lifecycle
