// The instance's identity files under ~/.vandu/ (domain, api-key, gateway-token, api-url …):
// the one place that reads them, and the answer to "am I on an instance?".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace vandu::identity {

// The names of the identity files under ~/.vandu.
inline constexpr const char* kDomainFile = "domain";
inline constexpr const char* kAPIKeyFile = "api-key";
inline constexpr const char* kGatewayTokenFile = "gateway-token";
inline constexpr const char* kSSOSecretFile = "sso-secret";
inline constexpr const char* kAPIURLFile = "api-url";
inline constexpr const char* kInstanceIDFile = "instance-id";
// The marker of a machine that waits in the pre-warmed pool, removed at its hand-over.
inline constexpr const char* kPreWarmedMarker = "pre-warmed";

// The content of ~/.vandu/<name> with surrounding white space removed; nothing when the home
// folder is unknown or the file cannot be read.
std::optional<std::string> tryReadIdentityFile(const std::string& name);

// tryReadIdentityFile, empty when there is nothing.
std::string readIdentityFile(const std::string& name);

// "<home>/.vandu/<name>": the identity file of a home folder that the caller names (code that
// gets the home folder passed in rather than reading $HOME).
std::string identityFilePath(const std::string& home, const std::string& name);

// The content of <home>/.vandu/<name> with surrounding white space removed; empty when the file
// is missing or cannot be read.
std::string readIdentityFileAt(const std::string& home, const std::string& name);

// The bytes of <home>/.vandu/<name> as they stand; nothing when the file is missing or cannot be
// read.
std::optional<std::string> tryReadIdentityFileBytesAt(const std::string& home, const std::string& name);

// The bytes of <home>/.vandu/<name> as they stand. Throws the read's SystemError unchanged
// ("open <path>: <reason>"), so callers can tell a missing file from an unreadable one and add
// their own context.
std::string readIdentityFileBytesAt(const std::string& home, const std::string& name);

// Replaces <home>/.vandu/<name> with `bytes` (base::atomicWrite with `mode` and `opts`). The
// folder must exist (ensureVanduDir). Throws atomicWrite's SystemError ("write <path>: …").
void writeIdentityFileAt(const std::string& home, const std::string& name, std::string_view bytes, mode_t mode,
                         base::WriteOptions opts = {});

// The content of ~/.vandu/api-key, trimmed; empty when unknown.
std::string readAPIKeyFile();

// The content of ~/.vandu/domain, trimmed; empty when unknown. An empty result means "not on an
// instance".
std::string ReadInstanceDomain();

// The content of ~/.vandu/domain, trimmed (an empty file gives ""), for code that must tell a
// missing domain from an empty one. Throws the home folder's error unchanged, or vandu::Error
// "read ~/.vandu/domain: <cause>" when the file cannot be read.
std::string ReadInstanceDomainChecked();

// Whether the machine with the home folder `home` is an instance: it has its domain
// (~/.vandu/domain), waits in the pre-warmed pool (~/.vandu/pre-warmed; a pool machine gets its
// domain only at the hand-over), or holds the instance's own API key (~/.vandu/api-key). An
// operator's machine has none of them. False when `home` is empty.
bool isInstanceHome(const std::string& home);

// The instance's domain as the repairs and the web-chat set-up need it: <home>/.vandu/domain when
// it holds something; otherwise the host name without a leading "openclaw-" and without the
// instance zone, followed by the instance zone ("unknown" + zone without a host name).
std::string determineDomain(const std::string& home);

// The instance this machine is: its own domain name from ~/.vandu/domain.
struct VMContext {
  std::string Domain;
};

// None when ReadInstanceDomain is empty.
std::optional<VMContext> DetectVM();

}  // namespace vandu::identity
