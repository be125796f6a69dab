/*
 * Opens, appends to and reads files in shared folders, checking the descriptors it holds rather
 * than path names. openSharedTmpFile is the gate for the append and the read: it first gets a
 * checked descriptor of the folder, then opens the bare file name relative to it, then checks the
 * opened file itself. Because each check is made on what is already open, renaming or swapping a
 * path afterwards changes nothing. Failures leave as base::SystemError with the errno, or with
 * EPERM for a refusal that has none.
 */
#include "host/shared_tmp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vandu::host {

namespace {

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason, int code = EPERM) {
  throw base::SystemError("open " + path + ": " + reason, code);
}

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// The folder of `path`, opened without following a final symbolic link and checked for its owner.
base::UniqueFd openCheckedFolder(const std::string& path) {
  const std::string dir = base::dirName(path);
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) {
    int err = errno;
    struct stat st {};
    // Opening a symbolic link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR as well as
    // ELOOP, so lstat tells a link from a plain file at that name.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      refuse(path, fmt::format("folder {} is a symbolic link", dir), err);
    }
    base::throwSystemError("open", path, err);
  }
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) base::throwSystemError("open", path, errno);
  if (!ownedByUsOrRoot(st)) {
    refuse(path, fmt::format("folder {} belongs to another user (uid {})", dir, st.st_uid));
  }
  return dfd;
}

}  // namespace

base::UniqueFd openSharedTmpFile(const std::string& path, int flags, mode_t mode) {
  // This descriptor must stay open until openat below has used it.
  base::UniqueFd dfd = openCheckedFolder(path);
  const std::string name = baseName(path);
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is cleared once the
  // file is known to be a regular file.
  base::UniqueFd fd(::openat(dfd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) {
    int err = errno;
    if (err == ELOOP) refuse(path, "is a symbolic link", err);
    base::throwSystemError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::throwSystemError("open", path, errno);
  if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
  // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out first. A file
  // opened only for reading may belong to anyone.
  const int access = flags & O_ACCMODE;
  if ((access == O_WRONLY || access == O_RDWR) && !ownedByUsOrRoot(st)) {
    refuse(path, fmt::format("file belongs to another user (uid {})", st.st_uid));
  }
  // A caller that passed O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

void appendSharedTmpLine(const std::string& path, std::string_view line, mode_t mode) {
  base::UniqueFd fd = openSharedTmpFile(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwSystemError("write", path, errno);
    }
    // After a short write the loop goes on with the unwritten rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string readSharedTmpFile(const std::string& path) {
  base::UniqueFd fd = openSharedTmpFile(path, O_RDONLY);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwSystemError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vandu::host
