#include "identity/home.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/error.hpp"
#include "base/fs.hpp"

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

std::string vanduDir(const std::string& home) { return home + "/" + kVanduDirName; }

std::string vanduPath(const std::string& home, const std::string& rel) { return vanduDir(home) + "/" + rel; }

void ensureVanduDir(const std::string& home) {
  const std::string dir = vanduDir(home);
  base::ensureDir(dir, 0700);
  // The folder holds the instance's keys and tokens: one made earlier with a looser mode (older
  // releases made it 0755) is tightened. A failed chmod (a folder of another owner) leaves it as
  // it is, as before; the files in it keep their own modes.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  }
}

void ensureFolderOf(const std::string& path, mode_t mode) {
  const std::string dir = base::dirName(path);
  const std::string marker = std::string("/") + kVanduDirName;
  std::size_t at = dir.find(marker + "/");
  if (at == std::string::npos && dir.ends_with(marker)) at = dir.size() - marker.size();
  if (at != std::string::npos) ensureVanduDir(dir.substr(0, at));
  base::ensureDir(dir, mode);
}

}  // namespace vandu::identity
