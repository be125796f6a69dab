// Secret redaction of decoded JSON (openclaw.json and the like) before it is shown or sent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace vandu::base {

// True when `key`, lower-cased, contains one of the words that mark a secret ("token",
// "secret", "password", "api_key", "apikey", "api-key", "credential", "private_key",
// "privatekey", "access_key", "accesskey", "encrypted", "digest", "hash" …). So `botToken` and
// `apiKey` are secret, `port` is not.
bool isSecretKey(std::string_view key);

// Walks `v` in place: in every object, a member whose name passes isSecretKey gets the string
// "[REDACTED]" as its value, whatever the value was; every other member's value and every list
// element is walked in turn, to any depth. Scalars stay as they are.
void redactSecrets(nlohmann::json& v);

}  // namespace vandu::base
