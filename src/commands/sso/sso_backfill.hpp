// Fetching the single-sign-on secret from the service: the one-off back-fill of the update run
// and the work of `enable sso`.
#pragma once

#include "base/io.hpp"

namespace vandu::commands {

// Loads the API key ("no api-key configured: …"), builds the process-wide client when this
// process has none yet ("init api client: …"), then fetches and writes the secret
// (sso::syncSSOSecret). Returns whether the service minted or changed it.
bool fetchAndWriteSsoSecret();

// Once per instance (`home` is the run's home; nothing happens without one): unless
// ~/.vandu/config-migrations.json records the back-fill, fetch the
// secret when ~/.vandu/sso-secret is missing or shorter than 32 bytes, and record the back-fill
// when a secret is in place. A failed fetch prints "[vandu update] sso-backfill skipped: … (will
// retry next update)" on standard error and stays pending. Returns true only when a secret was
// fetched and the service reported it changed; never fails.
bool applySsoBackfill(const base::IO& io, const std::string& home);

}  // namespace vandu::commands
