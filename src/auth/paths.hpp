// Where vandu keeps its files: the home folder and the XDG configuration and cache folders.
#pragma once

#include <optional>
#include <string>

namespace vandu::auth {

// The folder "vandu" under $XDG_CONFIG_HOME (when set and not empty), else ~/.config/vandu;
// nothing when neither is known.
std::optional<std::string> configDir();

// The folder "vandu" under $XDG_CACHE_HOME (when set and not empty), else ~/.cache/vandu;
// nothing when neither is known.
std::optional<std::string> cacheDir();

// The value of an environment variable, empty when unset.
std::string env(const char* name);

}  // namespace vandu::auth
