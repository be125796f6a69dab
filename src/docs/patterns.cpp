/*
 * Each pattern carries its own flags: `i` ignores case, and `s` lets `.` cross line ends, so a
 * lazy `(.*?)` body may span lines and stops at the first closing tag.
 */
#include "docs/patterns.hpp"

namespace vandu::docs {

// The `\b` after `<a` keeps out `<abbr href="x">`; an empty or unquoted href gives no match.
VANDU_PATTERN(hrefRe, R"re((?i)<a\b[^>]*\bhref\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(titleRe, R"re((?is)<title[^>]*>(.*?)</title>)re")
VANDU_PATTERN(metaTagRe, R"re((?is)<meta\b[^>]*>)re")
VANDU_PATTERN(attrNameDescRe, R"re((?i)\bname\s*=\s*["']description["'])re")
VANDU_PATTERN(attrContentDQRe, R"re((?is)\bcontent\s*=\s*"([^"]*)")re")
VANDU_PATTERN(attrContentSQRe, R"re((?is)\bcontent\s*=\s*'([^']*)')re")
VANDU_PATTERN(wsRe, R"re(\s+)re")
VANDU_PATTERN(geoH1OpenRe, R"re((?i)<h1(\s[^>]*)?>)re")
VANDU_PATTERN(geoH1CloseRe, R"re((?i)</h1\s*>)re")
VANDU_PATTERN(geoDetailsRe, R"re((?is)<details\b[^>]*>(.*?)</details>)re")
VANDU_PATTERN(geoSummaryRe, R"re((?is)<summary\b[^>]*>(.*?)</summary>)re")
VANDU_PATTERN(geoTagStrip, R"re((?s)<[^>]+>)re")
VANDU_PATTERN(geoBodyRe, R"re((?is)<body\b[^>]*>(.*?)</body>)re")

}  // namespace vandu::docs
