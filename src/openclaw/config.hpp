// OpenClaw's configuration ~/.openclaw/openclaw.json in its canonical form: the inputs gathered
// from the instance identity files (and the parts of the current file that must survive a
// regeneration) into OpenclawConfigParams, and the document rendered from them.
//
//   auto params = ReadOpenclawConfigParams(home);   // may then be changed by the caller
//   bool changed = WriteOpenclawConfigIfChanged(home, params);   (config_writer.hpp)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_value.hpp"

#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

inline constexpr std::string_view kDefaultTrustedProxy = "10.10.10.1";
inline constexpr std::string_view kAIPath = "/api/v1/ai";

struct OpenclawConfigParams {
  std::string Domain;        // the instance's domain
  std::string GatewayToken;  // the gateway's auth token, also the web-chat webhook's Bearer token
  std::string APIKey;        // the instance's API key for the service
  std::string TrustedProxy;  // the Caddy front OpenClaw trusts as a proxy
  std::string APIBaseURL;    // base URL of the service's OpenAI-compatible AI endpoint
  std::map<std::string, base::JsonValue> ExtraChannels;  // channels the template does not own
  std::vector<std::string> ExtraPlugins;                 // further ids of the current plugins.allow
  std::vector<base::JsonValue> OwnerAllowFrom;           // the current commands.ownerAllowFrom, when non-empty
};

// Reads the identity files domain, api-key, gateway-token, trusted-proxy and api-url under
// <home>/.vandu (each trimmed; missing counts as empty) and the carried-over parts of the current
// openclaw.json. A missing gateway token is recovered from the current file's gateway.auth.token
// and written back to <home>/.vandu/gateway-token (token and a line feed, mode 0600; a failed
// write is ignored). Throws vandu::Error: "missing ~/.vandu/domain", "missing ~/.vandu/api-key",
// "missing ~/.vandu/gateway-token (and no gateway.auth.token in ~/.openclaw/openclaw.json to
// recover from)".
OpenclawConfigParams ReadOpenclawConfigParams(const std::string& home);

// The canonical document as bytes: two-space indentation, members sorted by name at every level,
// no line feed at the end, <, > and & escaped. Reads no file. Throws vandu::Error "…" only when a
// carried-over value cannot be written (which a value read from JSON never is).
std::string GenerateOpenclawConfig(const OpenclawConfigParams& params);

// The current file's gateway.auth.token without surrounding white space; empty when the file,
// the members or a string token are missing.
std::string recoverGatewayTokenFromOpenclawJson(const std::string& home);

// Fills ExtraChannels, ExtraPlugins and OwnerAllowFrom of `params` from the current file; silent
// on every failure.
void preserveExistingChannels(const std::string& home, OpenclawConfigParams& params);

// The part of `domain` after its first dot; the whole domain when it has no dot or its only dot
// is the last character.
std::string domainSuffix(std::string_view domain);

// The gateway's allowed control-UI origins: the service origin, the same with "www." in front of
// its host, and "https://*." followed by domainSuffix(domain).
std::vector<std::string> allowedOrigins(std::string_view domain);

// The AI base URL used when none is recorded: the service origin followed by "/api/v1/ai".
std::string defaultAIBaseURL();

// A tree in the document's written form (two-space indentation, sorted members, no final line
// feed, HTML characters escaped).
std::string renderOpenclawJson(const nlohmann::json& tree);

}  // namespace vandu::openclaw
