// Redaction by member name: a member is secret when its lower-cased name contains one of a fixed
// list of words.
#include "base/redact.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vandu::base {

namespace {

constexpr std::string_view kSecretWords[] = {
    "token",       "secret",     "password",   "api_key",   "apikey",    "api-key",
    "bot_token",   "auth_token", "credential", "private_key", "privatekey", "access_key",
    "accesskey",   "encrypted",  "digest",     "hash",
};

}  // namespace

bool isSecretKey(std::string_view key) {
  const std::string lower = base::toLower(key);
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void redactSecrets(nlohmann::json& v) {
  // An explicit stack instead of recursion: a deeply nested document must not overflow the
  // call stack.
  std::vector<nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    nlohmann::json* cur = pending.back();
    pending.pop_back();
    if (cur->is_object()) {
      for (auto it = cur->begin(); it != cur->end(); ++it) {
        if (isSecretKey(it.key())) {
          it.value() = "[REDACTED]";
        } else {
          pending.push_back(&it.value());
        }
      }
    } else if (cur->is_array()) {
      for (auto& element : *cur) pending.push_back(&element);
    }
  }
}

}  // namespace vandu::base
