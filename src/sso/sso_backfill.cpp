/*
 * Fetches the secret in stages (request, decode, check, write), each failing under its own prefix
 * so that the caller can tell which one broke.
 */
#include "sso/sso_backfill.hpp"

#include <sys/stat.h>

#include "api/sso.hpp"
#include "sso/sso.hpp"
#include "base/json.hpp"
#include "identity/home.hpp"

namespace vandu::sso {

// Codecs of the records declared in sso_backfill.hpp.
VANDU_JSON_CODEC(ssoSecretAnswer)

bool isPoolPrepPhase(const std::string& home) {
  // Existence alone counts, whatever the entry's type; any stat failure reads as false.
  struct stat st {};
  return ::stat(identity::vanduPath(home, "pre-warmed").c_str(), &st) == 0;
}

bool syncSSOSecret(api::Client& client) {
  std::string body;
  try {
    body = api::SyncSSOSecret(client);
  } catch (...) {
    wrapError("backend", std::current_exception());
  }
  ssoSecretAnswer answer;
  try {
    answer = base::decodeJSON<ssoSecretAnswer>(body);
  } catch (...) {
    wrapError("malformed response", std::current_exception());
  }
  // Checked before the length, or an error answer without a secret would lose its text.
  if (!answer.Error.empty()) throw vandu::Error("backend error: " + answer.Error);
  if (answer.Secret.size() < ssoSecretMinLength) throw vandu::Error("backend returned no secret");
  try {
    writeSSOSecret(answer.Secret);
  } catch (...) {
    wrapError("write ~/.vandu/sso-secret", std::current_exception());
  }
  return answer.Changed;
}

}  // namespace vandu::sso
