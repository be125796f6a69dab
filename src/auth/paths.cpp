/*
 * Derives the configuration and cache folders from one rule in xdgDir: the variable if not empty,
 * else the home folder. An unset variable and an empty one count the same, because env returns ""
 * for both.
 */
#include "auth/paths.hpp"

#include <cstdlib>

#include "identity/home.hpp"

namespace vandu::auth {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {
std::optional<std::string> xdgDir(const char* var, const char* homeSub) {
  std::string base = env(var);
  if (!base.empty()) return base + "/vandu";
  auto home = identity::homeDir();
  if (!home) return std::nullopt;
  return *home + "/" + homeSub + "/vandu";
}
}  // namespace

std::optional<std::string> configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> cacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

}  // namespace vandu::auth
