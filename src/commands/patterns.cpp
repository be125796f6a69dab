// Builds the shared patterns of patterns.hpp. Each one is compiled on first use and then kept;
// C++ guarantees that the one-time construction of a function-local static is thread-safe.
#include "commands/patterns.hpp"

namespace vandu::commands {

// Expands a list of names and raw string literals into accessor functions, and defines the escaper
// for query values. Each accessor owns a static of its own, so a pattern that is never asked for
// is never compiled, and callers get a reference to the same object on every call. The macro is
// undefined after the list. The escaper is separate from the patterns and keeps no state.
#define VANDU_PATTERN(name, text)           \
  const base::Regex& name() {               \
    static const base::Regex compiled(text); \
    return compiled;                        \
  }

// Both ends are anchored and there is no (?m), so the whole name must fit: "shop-2" matches, while
// "2shop", "Shop" and an empty name do not. The re delimiter of the raw strings matters further
// down, where attrContentDQRe contains a parenthesis followed by a quote, which would end a plain
// raw string.
VANDU_PATTERN(appNameRe, R"re(^[a-z][a-z0-9-]*$)re")
VANDU_PATTERN(destructiveRe, R"re((?i)\b(DROP\s+TABLE|DROP\s+DATABASE|DROP\s+SCHEMA|TRUNCATE)\b)re")
VANDU_PATTERN(selectOnlyRe, R"re((?is)^\s*(?:--[^\n]*\n|/\*.*?\*/|\s)*(SELECT|WITH|EXPLAIN|SHOW)\b)re")
VANDU_PATTERN(portFromUnitRe, R"re((?m)^Environment=PORT=(\d+)\s*$)re")
VANDU_PATTERN(scriptSrcRe, R"re((?i)<script[^>]+src\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(styleHrefRe, R"re((?i)<link[^>]+rel\s*=\s*["']stylesheet["'][^>]*href\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(styleHrefAltRe, R"re((?i)<link[^>]+href\s*=\s*["']([^"']+)["'][^>]*rel\s*=\s*["']stylesheet["'])re")
VANDU_PATTERN(scriptRefRegex, R"re(<script\s+src=["']vandu-ai\.js["']([^>]*)>)re")
VANDU_PATTERN(domainRe, R"re(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$)re")
VANDU_PATTERN(geoH1OpenRe, R"re((?i)<h1(\s[^>]*)?>)re")
VANDU_PATTERN(geoH1CloseRe, R"re((?i)</h1\s*>)re")
VANDU_PATTERN(geoDetailsRe, R"re((?is)<details\b[^>]*>(.*?)</details>)re")
VANDU_PATTERN(geoSummaryRe, R"re((?is)<summary\b[^>]*>(.*?)</summary>)re")
VANDU_PATTERN(geoTagStrip, R"re((?s)<[^>]+>)re")
VANDU_PATTERN(geoBodyRe, R"re((?is)<body\b[^>]*>(.*?)</body>)re")
VANDU_PATTERN(hrefRe, R"re((?i)<a\b[^>]*\bhref\s*=\s*["']([^"']+)["'])re")
VANDU_PATTERN(titleRe, R"re((?is)<title[^>]*>(.*?)</title>)re")
VANDU_PATTERN(metaTagRe, R"re((?is)<meta\b[^>]*>)re")
VANDU_PATTERN(attrNameDescRe, R"re((?i)\bname\s*=\s*["']description["'])re")
VANDU_PATTERN(attrContentDQRe, R"re((?is)\bcontent\s*=\s*"([^"]*)")re")
VANDU_PATTERN(attrContentSQRe, R"re((?is)\bcontent\s*=\s*'([^']*)')re")
VANDU_PATTERN(wsRe, R"re(\s+)re")
VANDU_PATTERN(forwardAuthBlockRe, R"re((?s)forward_auth\s+\S+\s*\{.*?\n[ \t]*\})re")
VANDU_PATTERN(copyHeadersCookieRe, R"re((?m)^([ \t]*)copy_headers Cookie[ \t]*$)re")
VANDU_PATTERN(workspaceProjectDirRe, R"re(^workspace-p_([a-z0-9]+)$)re")
VANDU_PATTERN(telegramTokenRegex, R"re(^\d+:[A-Za-z0-9_\-]{35}$)re")
VANDU_PATTERN(nonceIDRe, R"re(^[A-Za-z0-9_-]{8,128}$)re")
VANDU_PATTERN(providerModelPattern, R"re((?i)\b(anthropic|openai|google|mistral|minimax|z-ai|qwen|x-ai|deepseek|meta-llama|cohere|perplexity|groq|microsoft|amazon|azure)/[a-zA-Z0-9._-]+)re")
VANDU_PATTERN(vanduVirtualPattern, R"re((?i)\bvandu/vandu-ai[a-zA-Z0-9._-]*)re")

#undef VANDU_PATTERN

std::string QueryReplacer::Replace(std::string_view s) const {
  std::string out;
  // Enough when nothing is escaped; each escape adds two bytes, and the string then grows by
  // itself.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // The loop reads the input and never its own output, so the "%" written here is not looked
      // at again: "a b&c" becomes "a%20b%26c". Bytes of multi-byte UTF-8 characters equal none of
      // these cases and pass through the default.
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '+': out += "%2B"; break;
      case '"': out += "%22"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vandu::commands
