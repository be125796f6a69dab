#include "docs/patterns.hpp"

namespace vandu::docs {

VANDU_PATTERN(geoH1OpenRe, R"re((?i)<h1(\s[^>]*)?>)re")
VANDU_PATTERN(geoH1CloseRe, R"re((?i)</h1\s*>)re")
VANDU_PATTERN(geoDetailsRe, R"re((?is)<details\b[^>]*>(.*?)</details>)re")
VANDU_PATTERN(geoSummaryRe, R"re((?is)<summary\b[^>]*>(.*?)</summary>)re")
VANDU_PATTERN(geoTagStrip, R"re((?s)<[^>]+>)re")
VANDU_PATTERN(geoBodyRe, R"re((?is)<body\b[^>]*>(.*?)</body>)re")

}  // namespace vandu::docs
