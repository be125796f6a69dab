// The profile file config.yaml: named profiles with an API base URL and key, and the profile in
// use. Reading accepts any YAML mapping; writing produces a fixed block layout (own emitter, so
// the bytes are stable: current-profile first, profiles sorted by name, four-space indent).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.hpp"

namespace vandu::auth {

struct Profile {
  std::string APIURL;         // api-url
  std::string APIKey;         // api-key
  std::string TelegramToken;  // telegram-token, left out of the file when empty
};

struct Config {
  std::string CurrentProfileName;           // current-profile
  std::map<std::string, Profile> Profiles;  // profiles, sorted by name

  // OverrideProfile when set, else current-profile when set, else "default".
  std::string ResolvedProfileName() const;
  // The profile under the active name, or null.
  const Profile* CurrentProfile() const;
};

// The profile forced by --profile (empty when the flag is absent). Safe to read from any thread.
void SetOverrideProfile(const std::string& name);
std::string OverrideProfile();

// The path of config.yaml; empty when neither XDG_CONFIG_HOME nor HOME is known.
std::string configPath();

// Thrown by LoadConfig when config.yaml does not exist (its text is the open error).
class ConfigNotFound : public Error {
 public:
  using Error::Error;
};

// Reads and decodes config.yaml. Errors: "cannot determine config path"; ConfigNotFound for a
// missing file; the read error for an unreadable one; "invalid config: <parse error>".
Config LoadConfig();

// Writes config.yaml (folder 0700, file 0600 through a temporary file and a rename; an existing
// looser mode is tightened). Errors: "cannot determine config path", or the write error.
void SaveConfig(const Config& cfg);

// Read-modify-write of config.yaml under an exclusive lock, so that concurrent saves do not lose
// each other's profiles. A missing file starts from an empty configuration whose
// current-profile is `defaultCurrent`. An unreadable or invalid file is never replaced: the
// call fails with an error naming the file and the reason.
void UpdateConfig(const std::function<void(Config&)>& change,
                  const std::string& defaultCurrent = "default");

// The YAML bytes of a configuration.
std::string encodeConfig(const Config& cfg);

// Decodes YAML text into a Config; throws "invalid config: <reason>".
Config decodeConfig(const std::string& text);

}  // namespace vandu::auth
