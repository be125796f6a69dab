/*
 * Defines the shared matching rules as one macro line per pattern; callers read capture groups by
 * position, so adding a group before an existing one changes what they get.
 */
#include "apps/patterns.hpp"

namespace vandu::apps {

// Anchored at both ends: "my-app2" matches, "2app" and "My-app" do not.
VANDU_PATTERN(appNameRe, R"re(^[a-z][a-z0-9-]*$)re")
VANDU_PATTERN(destructiveRe, R"re((?i)\b(DROP\s+TABLE|DROP\s+DATABASE|DROP\s+SCHEMA|TRUNCATE)\b)re")
VANDU_PATTERN(dropOwnedRe, R"re((?i)\bDROP\s+OWNED\b)re")
VANDU_PATTERN(executeWordRe, R"re((?i)\bEXECUTE\b)re")
VANDU_PATTERN(selectOnlyRe, R"re((?is)^\s*(?:--[^\n]*\n|/\*.*?\*/|\s)*(SELECT|WITH|EXPLAIN|SHOW)\b)re")
VANDU_PATTERN(scriptSrcRe, R"re((?i)<script[^>]+src\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(styleHrefRe, R"re((?i)<link[^>]+rel\s*=\s*["']stylesheet["'][^>]*href\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(styleHrefAltRe, R"re((?i)<link[^>]+href\s*=\s*["']([^"']+)["'][^>]*rel\s*=\s*["']stylesheet["'])re")
VANDU_PATTERN(scriptRefRegex, R"re(<script\s+src=["']vandu-ai\.js["']([^>]*)>)re")

}  // namespace vandu::apps
