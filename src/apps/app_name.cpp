/*
 * Tests app names against a full pattern or a looser character set and resolves a name to its
 * folder. appDir does not check the name itself, so callers must do that first.
 */
#include "apps/app_name.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "apps/patterns.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace vandu::apps {

void validateAppName(const std::string& name) {
  if (!appNameRe().matches(name)) {
    throw Error(fmt::format("invalid app name {} (lowercase letters, digits, hyphens; must start with a letter)",
                            base::quote(name)));
  }
}

bool appNameCharsOK(const std::string& name) {
  // An empty name passes this loop, which is why checkAppNameChars tests for it separately. A name
  // such as 1app passes too, though validateAppName refuses it.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void checkAppNameChars(const std::string& name) {
  if (name.empty() || !appNameCharsOK(name)) {
    throw Error(fmt::format("app name must be lowercase alphanumeric with hyphens only: {}", base::quote(name)));
  }
}

std::string appDir(const std::string& home, const std::string& name) {
  std::string dir = home + "/apps/" + name;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw Error(fmt::format("app {} not found at {}", base::quote(name), dir));
  return dir;
}

}  // namespace vandu::apps
