// Patterns over the host's own files: unit files, custom domain names, the Caddyfile's
// forward_auth blocks and sign-on nonce ids.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/re.hpp"

namespace vandu::host {

const base::Regex& portFromUnitRe();         // group 1: the port in "Environment=PORT=…" of a unit file
const base::Regex& domainRe();               // a lower-case custom domain name
const base::Regex& forwardAuthBlockRe();     // one forward_auth block of a Caddyfile
const base::Regex& copyHeadersCookieRe();    // group 1: indentation of "copy_headers Cookie"
const base::Regex& nonceIDRe();              // a sign-on ticket nonce or short-link id

// Escapes the six characters that would break a query value of a sign-on link, in one pass:
// blank, "#", "&", "=", "+" and '"' become %20, %23, %26, %3D, %2B and %22. Everything else,
// "%" included, stays as it is (a return path may carry its own %-escapes).
struct QueryReplacer {
  std::string Replace(std::string_view s) const;
};
inline constexpr QueryReplacer queryReplacer{};

}  // namespace vandu::host
