/*
 * Reads and writes the instance's identity files by name, with paths taken from identity/home. The
 * trimmed string readers fold a missing, an unreadable and a blank file into the same empty
 * string; the optional and the throwing readers keep them apart. The domain lookups and the
 * instance check build on these readers, so a domain or key of white space alone counts as absent
 * there.
 */
#include "identity/files.hpp"

#include <unistd.h>

#include <climits>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/home.hpp"

namespace vandu::identity {

std::optional<std::string> tryReadIdentityFile(const std::string& name) {
  auto path = vanduPath(name);
  if (!path) return std::nullopt;
  auto content = base::tryReadFile(*path);
  if (!content) return std::nullopt;
  return std::string(base::trimSpace(*content));
}

std::string readIdentityFile(const std::string& name) { return tryReadIdentityFile(name).value_or(""); }

std::string identityFilePath(const std::string& home, const std::string& name) { return vanduPath(home, name); }

std::string readIdentityFileAt(const std::string& home, const std::string& name) {
  auto content = base::tryReadFile(identityFilePath(home, name));
  if (!content) return "";
  return std::string(base::trimSpace(*content));
}

std::optional<std::string> tryReadIdentityFileBytesAt(const std::string& home, const std::string& name) {
  return base::tryReadFile(identityFilePath(home, name));
}

std::string readIdentityFileBytesAt(const std::string& home, const std::string& name) {
  return base::readFile(identityFilePath(home, name));
}

void writeIdentityFileAt(const std::string& home, const std::string& name, std::string_view bytes, mode_t mode,
                         base::WriteOptions opts) {
  base::atomicWrite(identityFilePath(home, name), bytes, mode, opts);
}

std::string readAPIKeyFile() { return readIdentityFile(kAPIKeyFile); }

std::string ReadInstanceDomain() { return readIdentityFile(kDomainFile); }

std::string ReadInstanceDomainChecked() {
  // The home folder is looked up outside the try, so its error passes on without the "read
  // ~/.vandu/domain" prefix.
  std::string path = identityFilePath(requireHomeDir(), kDomainFile);
  try {
    return std::string(base::trimSpace(base::readFile(path)));
  } catch (...) {
    wrapError("read ~/.vandu/domain", std::current_exception());
  }
}

bool isInstanceHome(const std::string& home) {
  if (home.empty()) return false;
  if (!readIdentityFileAt(home, kDomainFile).empty()) return true;
  // Only the marker counts by mere existence; the domain and the key must hold some text.
  if (base::pathExists(vanduPath(home, kPreWarmedMarker))) return true;
  return !readIdentityFileAt(home, kAPIKeyFile).empty();
}

std::string determineDomain(const std::string& home) {
  if (std::string domain = readIdentityFileAt(home, kDomainFile); !domain.empty()) return domain;
  const std::string zone = buildinfo::InstanceZone;
  // The buffer is zeroed and gethostname is told one byte less, so even a cut-off name ends in a
  // NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  std::string name;
  if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  if (name.empty()) return "unknown" + zone;
  // With a zone of ".example", the host name "openclaw-box1.example" loses its 9-character prefix
  // and then the zone, and comes back as "box1.example". Removing the zone first keeps it from
  // appearing twice.
  if (name.starts_with("openclaw-")) name.erase(0, 9);
  if (!zone.empty() && name.ends_with(zone)) name.erase(name.size() - zone.size());
  return name + zone;
}

std::optional<VMContext> DetectVM() {
  std::string domain = ReadInstanceDomain();
  if (domain.empty()) return std::nullopt;
  return VMContext{domain};
}

}  // namespace vandu::identity
