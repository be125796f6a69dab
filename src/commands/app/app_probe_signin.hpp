// Signing the app probes in to a private app: a single-sign-on ticket minted by this executable's
// own `sso mint`, whose sign-in URL is only ever loaded, never shown.
#pragma once

#include <string>

namespace vandu::commands {

// The sign-in URL that `sso mint`, run as the tool's own executable, prints for the domain and
// return path: the last output line that begins with "http". Its error is the child's standard
// error, or how the child ended when that is empty.
std::string mintSsoConsumeURL(const std::string& domain, const std::string& returnPath);

}  // namespace vandu::commands
