// Fetching the instance's single-sign-on secret from the service, for instances made before
// single sign-on existed (a one-off step of the update run) and for `enable sso`.
#pragma once

#include <string>

#include "base/json_record.hpp"

namespace vandu::api {
class Client;
}

namespace vandu::sso {

// The id under which the one-off back-fill is recorded in ~/.vandu/config-migrations.json.
inline constexpr const char* ssoBackfillMigrationID = "20260520_sso_backfill_from_backend";

// The service's answer to the secret request.
struct ssoSecretAnswer {
  std::string Secret{};
  bool Changed = false;
  std::string Error{};
};
VANDU_JSON_RECORD(ssoSecretAnswer, field(&ssoSecretAnswer::Secret, "secret"),
                  field(&ssoSecretAnswer::Changed, "changed"), field(&ssoSecretAnswer::Error, "error"))

// True while the machine waits in the pre-warmed pool: ~/.vandu/pre-warmed exists under `home`.
bool isPoolPrepPhase(const std::string& home);

// Asks the service for the secret through `client` and writes it unchanged with writeSSOSecret;
// returns whether the service minted or changed it. Throws "backend: …", "malformed response: …",
// "backend error: <text>", "backend returned no secret" (shorter than 32 characters) or
// "write ~/.vandu/sso-secret: …". The local secret is replaced only by the final write. The
// secret is never printed or logged.
bool syncSSOSecret(api::Client& client);

}  // namespace vandu::sso
