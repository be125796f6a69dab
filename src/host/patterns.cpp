/*
 * Defines the shared patterns and escapes query values in a single pass over the input, so the "%"
 * of an inserted escape is never escaped again.
 */
#include "host/patterns.hpp"

namespace vandu::host {

VANDU_PATTERN(portFromUnitRe, R"re((?m)^Environment=PORT=(\d+)\s*$)re")
VANDU_PATTERN(domainRe, R"re(^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$)re")
VANDU_PATTERN(forwardAuthBlockRe, R"re((?s)forward_auth\s+\S+\s*\{.*?\n[ \t]*\})re")
VANDU_PATTERN(copyHeadersCookieRe, R"re((?m)^([ \t]*)copy_headers Cookie[ \t]*\r?$)re")
VANDU_PATTERN(nonceIDRe, R"re(^[A-Za-z0-9_-]{8,128}$)re")

std::string QueryReplacer::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  // "a b&c" becomes "a%20b%26c"; bytes of multi-byte UTF-8 characters match no case and are copied
  // unchanged.
  for (char c : s) {
    switch (c) {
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

}  // namespace vandu::host
