/*
 * Fetches the single sign-on secret through the API client and, for the update run, does so once
 * per home directory. The back-fill first looks for its migration record, then for a usable secret
 * file, and only then goes to the service. The record is written last, so a failed fetch leaves
 * the step open for the next run.
 */
#include "commands/sso/sso_backfill.hpp"

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "identity/files.hpp"
#include "sso/sso_backfill.hpp"
#include "identity/home.hpp"
#include "openclaw/migration_record.hpp"
#include "output/output.hpp"

namespace vandu::commands {

bool fetchAndWriteSsoSecret() {
  try {
    auth::LoadAPIKey();
  } catch (...) {
    wrapError("no api-key configured", std::current_exception());
  }
  if (!apiClient) {
    try {
      initClient();
    } catch (...) {
      wrapError("init api client", std::current_exception());
    }
  }
  return sso::syncSSOSecret(*apiClient);
}

bool applySsoBackfill(const base::IO& io, const std::string& home) {
  if (home.empty()) return false;
  // Checked before the file, so once the step is recorded, a secret deleted later is not fetched
  // again here.
  if (openclaw::loadCompletedMigrations(home).count(sso::ssoBackfillMigrationID)) return false;

  auto existing = identity::tryReadIdentityFileBytesAt(home, identity::kSSOSecretFile);
  if (existing && existing->size() >= 32) {
    openclaw::recordCompletedMigration(home, sso::ssoBackfillMigrationID);
    return false;
  }

  bool changed = false;
  try {
    changed = fetchAndWriteSsoSecret();
  } catch (const std::exception& e) {
    io.err() << fmt::format("[vandu update] sso-backfill skipped: {} (will retry next update)\n", e.what())
                       << std::flush;
    // Returns without recording; a record at this point would stop the promised retry.
    return false;
  }
  openclaw::recordCompletedMigration(home, sso::ssoBackfillMigrationID);
  return changed;
}

}  // namespace vandu::commands
