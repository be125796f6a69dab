/*
 * Reads small text files under ~/.vandu through one helper that gives an empty string for an
 * unknown home, an unreadable file and a blank file alike.
 */
#include "auth/identity_files.hpp"

#include "auth/paths.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::auth {

namespace {
std::string readIdentityFile(const char* name) {
  auto home = homeDir();
  if (!home) return "";
  auto content = base::tryReadFile(*home + "/.vandu/" + name);
  return content ? std::string(base::trimSpace(*content)) : "";
}
}  // namespace

std::string readAPIKeyFile() { return readIdentityFile("api-key"); }

std::string ReadInstanceDomain() { return readIdentityFile("domain"); }

}  // namespace vandu::auth
