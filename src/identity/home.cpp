#include "identity/home.hpp"

#include <cstdlib>

#include "base/error.hpp"

namespace vandu::identity {

std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string requireHomeDir() {
  auto home = homeDir();
  if (!home) throw Error("$HOME is not defined");
  return *home;
}

std::optional<std::string> vanduPath(const std::string& name) {
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/.vandu/" + name;
}

}  // namespace vandu::identity
