// File helpers; see fs.hpp.
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

namespace vandu::base {

namespace {

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Follows a chain of symbolic links at `path`; relative targets resolve against the link's
// folder. Stops at the first name that is not a link (or does not exist).
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return path;
    if (static_cast<std::size_t>(n) == buf.size()) return path;  // grew meanwhile; give up
    std::string target(buf.data(), static_cast<std::size_t>(n));
    path = target.starts_with("/") ? target : dirName(path) + "/" + target;
  }
  return path;
}

// The process's file-creation mask, read without changing it (umask(2) can only be read by
// setting it, which races with other threads).
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  mode_t old = umask(022);
  umask(old);
  return old;
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-case the first letter of a sentence ("No such file …"), not of an acronym.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

void throwSystemError(std::string_view op, std::string_view path, int err) {
  throw SystemError(std::string(op) + " " + std::string(path) + ": " + errnoText(err), err);
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string dirName(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::optional<std::string_view> temporaryStem(std::string_view fileName) {
  constexpr std::string_view tag = ".tmp-";
  constexpr std::size_t letters = 6;
  if (fileName.size() < tag.size() + letters + 1) return std::nullopt;
  const std::string_view suffix = fileName.substr(fileName.size() - letters);
  if (!std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return std::nullopt;
  }
  if (fileName.substr(fileName.size() - letters - tag.size(), tag.size()) != tag) return std::nullopt;
  return fileName.substr(0, fileName.size() - letters - tag.size());
}

void removeStaleTemporaries(const std::string& path) {
  const std::string folder = dirName(path);
  const std::string name = baseName(path);
  const std::string prefix = "." + name + ".tmp-";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const time_t cutoff = ::time(nullptr) - 60;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime > cutoff) continue;
    (void)::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

StagedFile::StagedFile(const std::string& path, std::string_view bytes, mode_t mode, WriteOptions opts)
    : path_(path), target_(followLinks(path)), fsync_(opts.fsync) {
  mode_t finalMode = mode & ~currentUmask() & 07777;
  bool restoreOwner = false;
  struct stat old {};
  if (opts.keepExistingMode && ::stat(target_.c_str(), &old) == 0) {
    finalMode = old.st_mode & 07777;
    restoreOwner = old.st_uid != geteuid() || old.st_gid != getegid();
  }

  removeStaleTemporaries(target_);
  std::string name = dirName(target_) + "/." + baseName(target_) + ".tmp-XXXXXX";
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) throwSystemError("write", path, errno);
  tempPath_ = name;

  int err = 0;
  if (fchmod(fd.get(), finalMode) != 0) err = errno;
  // Keeping the owner works only with the privilege to do so; without it the file is ours.
  if (!err && restoreOwner) (void)fchown(fd.get(), old.st_uid, old.st_gid);
  if (!err) err = writeAll(fd.get(), bytes);
  if (!err && opts.fsync && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) {
    fd.reset();
    discard();
    throwSystemError("write", path, err);
  }
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

void StagedFile::commit() {
  if (tempPath_.empty()) throwSystemError("write", path_, ENOENT);
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    throwSystemError("write", path_, err);
  }
  tempPath_.clear();
  if (fsync_) {
    UniqueFd dfd(::open(dirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.valid()) (void)::fsync(dfd.get());
  }
}

void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode,
                 WriteOptions opts) {
  StagedFile(path, bytes, mode, opts).commit();
}

std::string readFile(const std::string& path, int* errnoOut) {
  if (errnoOut) *errnoOut = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (errnoOut) *errnoOut = err;
    throwSystemError("open", path, err);
  }
  std::string out;
  // A regular file is read into room made once for its size (a file that grows meanwhile is
  // still read whole).
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (errnoOut) *errnoOut = err;
      throwSystemError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The mapped files of this process, for the SIGBUS handler: the range each one occupies and
// whether a read in it found the file shorter.
struct MapSlot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0}, end{0};
  std::atomic<bool> lost{false};
};
constexpr int kMapSlots = 16;
MapSlot gMapSlots[kMapSlots];
std::uintptr_t gPageSize = 4096;
struct sigaction gPreviousBus {};

// A read of a mapped page that the file no longer has: the pages from there to the end of the
// mapping become empty memory, so the read goes on with zeros, and the slot remembers it. A
// SIGBUS anywhere else gets what it got before.
void onSigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (MapSlot& slot : gMapSlots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~(gPageSize - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slot.lost.store(true, std::memory_order_release);
      return;
    }
  }
  if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
    gPreviousBus.sa_sigaction(sig, info, context);
  } else if ((gPreviousBus.sa_flags & SA_SIGINFO) == 0 && gPreviousBus.sa_handler != SIG_DFL &&
             gPreviousBus.sa_handler != SIG_IGN) {
    gPreviousBus.sa_handler(sig);
  } else {
    // A read that failed runs again and ends the process as it would have; a signal sent by a
    // process is sent again.
    ::signal(SIGBUS, SIG_DFL);
    if (info->si_code <= 0) ::raise(sig);
  }
}

void installSigbusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPreviousBus);
  });
}

int claimMapSlot(void* map, std::size_t bytes) {
  for (int i = 0; i < kMapSlots; ++i) {
    bool expected = false;
    if (!gMapSlots[i].used.compare_exchange_strong(expected, true)) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(map);
    gMapSlots[i].lost.store(false);
    gMapSlots[i].end.store(begin + ((bytes + gPageSize - 1) & ~(gPageSize - 1)), std::memory_order_release);
    gMapSlots[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

namespace {

// Maps `len` bytes of the file `fd` (read-only, private) one page past a 2 MiB boundary. Where the
// file's page cache holds 2 MiB folios, the kernel maps a whole folio at once into a mapping
// whose addresses line up with the file's offsets at 2 MiB: one byte read then holds 2 MiB of
// resident memory, and giving pages back cannot go below that. Off by a page, a fault maps only
// the few pages around the one read.
void* mapOffHugeAlignment(int fd, std::size_t len) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::size_t span = len + kHuge + page;
  void* reserved = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return MAP_FAILED;
  const auto from = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t at = ((from + kHuge - 1) & ~(kHuge - 1)) + page;
  void* map = ::mmap(reinterpret_cast<void*>(at), len, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (map == MAP_FAILED) {
    ::munmap(reserved, span);
    return MAP_FAILED;
  }
  // What is left of the reservation on either side goes.
  const std::uintptr_t mapEnd = at + ((len + page - 1) & ~(page - 1)), spanEnd = from + span;
  if (at > from) ::munmap(reserved, at - from);
  if (spanEnd > mapEnd) ::munmap(reinterpret_cast<void*>(mapEnd), spanEnd - mapEnd);
  return map;
}

}  // namespace

MappedFile::MappedFile(const std::string& path, std::size_t maxBytes) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) throwSystemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throwSystemError("read", path, errno);
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ > maxBytes) return;  // not taken: the caller refuses it by its size
    installSigbusHandler();
    void* map = mapOffHugeAlignment(fd_.get(), static_cast<std::size_t>(size_));
    if (map != MAP_FAILED) {
      const int slot = claimMapSlot(map, static_cast<std::size_t>(size_));
      if (slot >= 0) {
        map_ = map;
        mapBytes_ = static_cast<std::size_t>(size_);
        slot_ = slot;
        view_ = std::string_view(static_cast<const char*>(map_), mapBytes_);
        return;
      }
      ::munmap(map, static_cast<std::size_t>(size_));  // no slot free: read it instead
    }
  }
  // Read, up to one byte more than is taken, so that a larger stream is known to be larger.
  size_ = 0;
  char buf[65536];
  while (data_.size() <= maxBytes) {
    const ssize_t n = ::read(fd_.get(), buf, std::min(sizeof buf, maxBytes + 1 - data_.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("read", path, errno);
    }
    if (n == 0) break;
    data_.append(buf, static_cast<std::size_t>(n));
  }
  size_ = data_.size();
  if (data_.size() > maxBytes) data_.clear();
  view_ = data_;
}

MappedFile::~MappedFile() {
  if (map_ == nullptr) return;
  MapSlot& slot = gMapSlots[slot_];
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.used.store(false, std::memory_order_release);
  ::munmap(map_, mapBytes_);
}

bool MappedFile::changed() const {
  if (map_ == nullptr) return false;
  if (gMapSlots[slot_].lost.load(std::memory_order_acquire)) return true;
  struct stat st {};
  return ::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < mapBytes_;
}

void MappedFile::release() const {
  // The mapping is private and read-only: no page of it was ever copied, so dropping one loses
  // nothing (the empty pages that replace a lost tail stay empty).
  if (map_ != nullptr) (void)::madvise(map_, mapBytes_, MADV_DONTNEED);
}

std::optional<std::string> readFileIfExists(const std::string& path) {
  try {
    return readFile(path);
  } catch (const SystemError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  }
}

std::optional<std::string> tryReadFile(const std::string& path) {
  try {
    return readFile(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throwSystemError("mkdir", path, ENOTDIR);
  }
  // Make each missing folder from the top down.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;  // "//" inside the path
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throwSystemError("mkdir", prefix, ENOTDIR);
    }
    throwSystemError("mkdir", prefix, err);
  }
}

UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode) {
  const uid_t me = geteuid();
  const std::string dir = dirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throwSystemError("open", path, errno);
  if (st.st_uid != me && st.st_uid != 0) {
    throw SystemError("open " + path + ": folder " + dir + " is owned by another user", EPERM);
  }
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is cleared again
  // once the file is known to be a regular file.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) throwSystemError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) throwSystemError("open", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw SystemError("open " + path + ": not a regular file", EPERM);
  }
  const int access = flags & O_ACCMODE;
  if ((access == O_WRONLY || access == O_RDWR) && st.st_uid != me && st.st_uid != 0) {
    throw SystemError("open " + path + ": file is owned by another user", EPERM);
  }
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

void appendLine(const std::string& path, std::string_view line, mode_t mode, bool sharedFolder) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  const int flags = O_WRONLY | O_APPEND | O_CREAT;
  UniqueFd fd = sharedFolder ? openNoFollow(path, flags, mode)
                             : UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) throwSystemError("open", path, errno);
  if (int err = writeAll(fd.get(), text)) throwSystemError("write", path, err);
}

namespace {

// Waits for the exclusive flock of `fd` (the open object at `path`).
void lockExclusive(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throwSystemError("lock", path, errno);
  }
}

}  // namespace

FileLock::FileLock(const std::string& lockPath) : path_(lockPath) {
  fd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_.valid()) throwSystemError("open", lockPath, errno);
  lockExclusive(fd_.get(), lockPath);
}

FileLock::FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

FileLock FileLock::onFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throwSystemError("open", folder, errno);
  lockExclusive(fd.get(), folder);
  return FileLock(folder, std::move(fd));
}

FileLock FileLock::heldBy(std::string path, std::pair<dev_t, ino_t> object, std::unique_ptr<Holder> holder) {
  FileLock lock(std::move(path), UniqueFd());
  lock.object_ = object;
  lock.holder_ = std::move(holder);
  return lock;
}

std::pair<dev_t, ino_t> FileLock::lockedObject() const {
  if (holder_) return object_;
  struct stat st {};
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string FileLock::sidePath(const std::string& target) {
  return dirName(target) + "/." + baseName(target) + ".lock";
}

FileLock FileLock::forFile(const std::string& target) { return FileLock(sidePath(target)); }


int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string expandHome(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return home + "/" + path.substr(2);
  return path;
}

bool isExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool isSymlink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool entryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool filesEqual(const std::string& a, const std::string& b) {
  auto x = base::tryReadFile(a);
  auto y = base::tryReadFile(b);
  return x && y && *x == *y;
}

}  // namespace vandu::base
