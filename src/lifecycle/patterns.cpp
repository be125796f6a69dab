/*
 * Defines the slug pattern: 1 to 64 characters, no leading hyphen.
 */
#include "lifecycle/patterns.hpp"

namespace vandu::lifecycle {

VANDU_PATTERN(bundleSlugRe, R"re(^[a-z0-9][a-z0-9-]{0,63}$)re")

}  // namespace vandu::lifecycle
