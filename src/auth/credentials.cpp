/*
 * Resolves the API key, base URL, active profile name and provisioning token by trying sources in
 * falling priority. Lookups read the configuration through tryLoadConfig, so a file that cannot be
 * loaded counts as one that holds nothing. Saving goes through UpdateConfig instead, where such a
 * file is an error.
 */
#include "auth/credentials.hpp"

#include <optional>

#include "auth/config.hpp"
#include "identity/files.hpp"
#include "auth/paths.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"

namespace vandu::auth {

namespace {

// Folds each std::exception from LoadConfig, missing file and parse error alike, into nullopt, so
// callers go on to their next source.
std::optional<Config> tryLoadConfig() {
  try {
    return LoadConfig();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string LoadAPIKey() { return LoadAPIKey(nullptr); }

// `source` may be null; `from` then refers to a local. It is cleared first, so a profile's key, or
// a throw, leaves it empty.
std::string LoadAPIKey(std::string* source) {
  std::string unused;
  std::string& from = source ? *source : unused;
  from.clear();
  std::string key = env("VANDU_API_KEY");
  if (!key.empty()) {
    from = "VANDU_API_KEY";
    return key;
  }

  std::string forced = OverrideProfile();
  // A forced profile either yields its key or throws. Falling through to the key file could run
  // the command with a different key than the one asked for.
  if (!forced.empty()) {
    if (auto cfg = tryLoadConfig()) {
      auto it = cfg->Profiles.find(forced);
      if (it != cfg->Profiles.end() && !it->second.APIKey.empty()) return it->second.APIKey;
    }
    throw Error("profile " + base::quote(forced) + " not found or has no API key");
  }

  key = identity::readAPIKeyFile();
  if (!key.empty()) {
    from = "~/.vandu/api-key";
    return key;
  }

  // No override is set here, so CurrentProfile goes by current-profile, then "default".
  if (auto cfg = tryLoadConfig()) {
    if (const Profile* p = cfg->CurrentProfile(); p && !p->APIKey.empty()) return p->APIKey;
  }
  throw Error(
      "no API key found. Set VANDU_API_KEY, run 'vandu auth login', or place key in "
      "~/.vandu/api-key");
}

std::string LoadAPIURL() {
  std::string url = env("VANDU_API_URL");
  if (!url.empty()) return trimTrailingSlashes(url);
  if (auto cfg = tryLoadConfig()) {
    if (const Profile* p = cfg->CurrentProfile(); p && !p->APIURL.empty()) {
      return trimTrailingSlashes(p->APIURL);
    }
  }
  return buildinfo::ServiceOrigin;
}

std::string ActiveProfileName() {
  if (auto cfg = tryLoadConfig()) return cfg->ResolvedProfileName();
  // Without a configuration only the override can still name a profile.
  std::string forced = OverrideProfile();
  return forced.empty() ? "default" : forced;
}

std::string LoadProvisionTokens() {
  if (auto cfg = tryLoadConfig()) {
    if (const Profile* p = cfg->CurrentProfile()) return p->TelegramToken;
  }
  return "";
}

void SaveProvisionTokens(const std::string& telegram) {
  UpdateConfig([&](Config& cfg) {
    // The subscript adds an empty profile when the name is new, even if `telegram` is empty.
    Profile& p = cfg.Profiles[cfg.ResolvedProfileName()];
    if (!telegram.empty()) p.TelegramToken = telegram;
  });
}

}  // namespace vandu::auth
