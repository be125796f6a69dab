#include "openclaw/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace vandu::openclaw {

namespace {

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Writes `bytes` to a fresh temporary file beside `path` and renames it over `path`.
void replaceFile(const std::string& path, const std::string& bytes) {
  const std::string dir = base::dirName(path);
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 0600;

  base::removeStaleTemporaries(path);
  std::string tmp = dir + "/." + baseName(path) + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    throw base::SystemError("write temp file: create " + tmp + ": " + base::errnoText(err), err);
  }
  int err = 0;
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = base::writeAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw base::SystemError("write temp file: write " + tmp + ": " + base::errnoText(err), err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw base::SystemError("atomic rename: rename " + tmp + " " + path + ": " + base::errnoText(err), err);
  }
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) (void)::fsync(dfd.get());
}

}  // namespace

std::string openclawJsonLockPath(const std::string& path) { return base::FileLock::sidePath(path); }

bool updateOpenclawJson(const std::string& path, const OpenclawJsonEdit& edit) {
  base::FileLock lock(openclawJsonLockPath(path));
  // Only a missing file counts as absent: one that cannot be read fails the edit, which then
  // writes nothing.
  std::optional<std::string> current;
  try {
    current = base::readFileIfExists(path);
  } catch (...) {
    wrapError("read openclaw.json", std::current_exception());
  }
  const std::optional<std::string> next = edit(current);
  if (!next || (current && *current == *next)) return false;
  replaceFile(path, *next);
  return true;
}

}  // namespace vandu::openclaw
