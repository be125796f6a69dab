// File helpers: atomic replacement with controlled modes, reading whole files, folders with
// modes, hardened opens in shared folders, advisory locks for read-modify-write cycles, the home
// folder and whole-line appends.
//
// Every failure throws SystemError (a vandu::Error that also carries the errno value) with a
// lower-case text in the form "<op> <path>: <reason>", e.g. "open /x/y: no such file or
// directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vandu::base {

// An error of a system call; code() is its errno value.
class SystemError : public Error {
 public:
  SystemError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The text of an errno value in lower case ("no such file or directory").
std::string errnoText(int err);

// Throws SystemError("<op> <path>: <errnoText(err)>", err).
[[noreturn]] void throwSystemError(std::string_view op, std::string_view path, int err);

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct WriteOptions {
  // When the file exists already it keeps its permission bits (and, where allowed, its owner);
  // `mode` is then used only for a file that is created. When false, the file always ends with
  // `mode` (reduced by the umask), so an existing looser file is tightened.
  bool keepExistingMode = false;
  // fsync the data before the rename and the folder after it.
  bool fsync = true;
};

// Replaces the file at `path` with `bytes` so that a reader sees either the old or the new
// content in full: a temporary file is made (mkstemp) in the same folder, written, synced and
// renamed over the target. A symbolic link at `path` is followed and its target replaced. A new
// file's mode is `mode` reduced by the umask. On failure the temporary file is removed and
// SystemError("write <path>: <reason>") is thrown; the old file is then untouched. Temporary
// files of earlier writes of the same file left by a crash (".<name>.tmp-XXXXXX", older than a
// minute) are removed first.
void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode,
                 WriteOptions opts = {});

// Temporary files of earlier writes of `path` cut short by a crash are full copies of the file,
// secrets included: removes those of the writers' own pattern (".<name>.tmp-XXXXXX" beside it,
// a regular file of ours) older than a minute. A younger one may belong to a write under way.
void removeStaleTemporaries(const std::string& path);

// The part of a file name before ".tmp-XXXXXX" (mkstemp's six letters and digits), the suffix
// of every temporary file written here (".<name>.tmp-XXXXXX"); nullopt when the name has none.
std::optional<std::string_view> temporaryStem(std::string_view fileName);

// A replacement of the file at `path` written in full to a temporary file (mkstemp) in the same
// folder, with the mode and syncing of atomicWrite, and put in place only by commit(): for content
// that must be checked (a configuration its program validates) before it goes live. Until then
// the target is untouched; dropped without commit(), the temporary file is removed. The
// constructor and commit() throw SystemError("write <path>: <reason>").
class StagedFile {
 public:
  StagedFile(const std::string& path, std::string_view bytes, mode_t mode, WriteOptions opts = {});
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Where the new content waits ("<folder>/.<name>.tmp-XXXXXX"); empty after commit().
  const std::string& tempPath() const { return tempPath_; }
  // The file it replaces: `path` with symbolic links followed.
  const std::string& target() const { return target_; }
  // Renames the temporary file over the target (a symbolic link at `path` is followed).
  void commit();

 private:
  void discard() noexcept;
  std::string path_;
  std::string target_;
  std::string tempPath_;
  bool fsync_ = true;
};

// The whole content of a file. Throws SystemError "open <path>: <reason>" or "read <path>:
// <reason>". When `errnoOut` is given it receives the errno of a failure (0 on success).
std::string readFile(const std::string& path, int* errnoOut = nullptr);

// Like readFile, but a file that does not exist (ENOENT) gives nothing; other failures throw.
std::optional<std::string> readFileIfExists(const std::string& path);

// The content of a file as read-only memory, without a copy where that is possible: a regular
// file is mapped; anything else (a pipe, a device, a file that reports no size) is read into
// memory. At most `maxBytes` bytes are taken: a larger file gives an empty view and size() tells
// its size (at least maxBytes + 1), so the caller can refuse it. Throws SystemError "open <path>:
// <reason>" or "read <path>: <reason>".
//
// A mapped file that shrinks while it is mapped would end the process with SIGBUS at the first
// read of a page it no longer has. While a MappedFile lives, such a read gives zeros instead (the
// pages from there on are replaced by empty memory, also in a child process forked meanwhile) and
// changed() says so; a caller that reads the view checks changed() afterwards and does not trust
// what it read when it is true.
class MappedFile {
 public:
  MappedFile(const std::string& path, std::size_t maxBytes);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view view() const { return view_; }
  // The file's size when it was opened (may be more than the view holds), or the bytes read.
  std::uint64_t size() const { return size_; }
  bool mapped() const { return map_ != nullptr; }
  // The open file (of a mapped view, the file it maps).
  int fd() const { return fd_.get(); }
  // Whether the mapped file lost bytes the view holds since it was opened (or a read of the
  // view met such a loss).
  bool changed() const;
  // Gives back the memory of the pages of a mapped view that the calling process has read (each
  // page read stays in that process's resident memory until then); the view stays readable and
  // its pages come back from the file when read again. Nothing happens to bytes that were read
  // into memory: those are the only copy.
  void release() const;

 private:
  UniqueFd fd_;
  void* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  int slot_ = -1;
  std::string data_;  // what was read, when the file is not mapped
  std::string_view view_;
  std::uint64_t size_ = 0;
};

// Writes all of `bytes` to `fd`, again after an interrupted or short write; 0, or the errno of
// the failed write.
int writeAll(int fd, std::string_view bytes);

// The whole content of a file, or nothing when it cannot be read for any reason.
std::optional<std::string> tryReadFile(const std::string& path);

// Creates `path` and any missing parent folders (mkdir -p). Folders made here get `mode`
// reduced by the umask; existing folders are left as they are. Throws SystemError
// "mkdir <folder>: <reason>", also when a part of the path is not a folder.
void ensureDir(const std::string& path, mode_t mode);
inline void makeDirs(const std::string& path, mode_t mode) { ensureDir(path, mode); }

// Opens a file at a fixed name in a folder that other users may write to (such as /tmp):
// O_NOFOLLOW | O_CLOEXEC are added to `flags`, the folder must be owned by the current user or
// root, the opened object must be a regular file, and when opened for writing it must be owned
// by the current user or root. `mode` applies when O_CREAT creates the file. Throws
// SystemError ("open <path>: <reason>") when the open fails or a check refuses the file (EPERM,
// with the reason spelled out).
UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// Appends `line` to the file at `path` (created with `mode`, reduced by the umask), adding a
// line break when `line` does not end in one, with a single O_APPEND write so that lines of
// concurrent writers never interleave. With `sharedFolder` the file is opened through
// openNoFollow. Throws SystemError on failure.
void appendLine(const std::string& path, std::string_view line, mode_t mode = 0644,
                bool sharedFolder = false);

// An exclusive advisory lock (flock) on a side file, held for the object's lifetime. Every
// process that reads, changes and writes back a shared file holds the lock of that file for the
// whole cycle. The side file is created with mode 0600 when missing and left in place.
class FileLock {
 public:
  // Locks the side file `lockPath` itself, waiting as long as another holder keeps it.
  explicit FileLock(const std::string& lockPath);
  // Locks the side file of `target`: "<folder>/.<name>.lock" beside it.
  static FileLock forFile(const std::string& target);
  static std::string sidePath(const std::string& target);
  // Locks the folder `folder` itself, opened read-only: nothing is created, and every account
  // that may read the folder takes the same lock through any path to it (a link, a bind mount),
  // as the lock belongs to the folder, not to a name. The lock is not reentrant: a process that
  // holds it and asks for it again (through another object) waits for itself.
  static FileLock onFolder(const std::string& folder);

  // What keeps a lock taken that this process does not hold through a descriptor of its own (a
  // helper process that holds it for an account that may not open the object): the lock is let go
  // when the holder goes.
  class Holder {
   public:
    virtual ~Holder() = default;
  };
  // The lock that `holder` holds on the object (device, inode) `object`, found at `path`.
  static FileLock heldBy(std::string path, std::pair<dev_t, ino_t> object, std::unique_ptr<Holder> holder);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  const std::string& path() const { return path_; }
  // The device and inode of the object locked; (0, 0) when it cannot be told.
  std::pair<dev_t, ino_t> lockedObject() const;

 private:
  FileLock(std::string path, UniqueFd fd);
  std::string path_;
  UniqueFd fd_;
  std::pair<dev_t, ino_t> object_{};
  std::unique_ptr<Holder> holder_;
};

// The folder part of `path` ("." when there is none, "/" for a path just below the root).
std::string dirName(const std::string& path);

// "~" is `home`, "~/x" is home/x; other paths unchanged.
std::string expandHome(const std::string& path, const std::string& home);
// A file (not a folder) with an execute bit set; symlinks followed.
bool isExecutable(const std::string& path);
bool isSymlink(const std::string& path);
// Something is at `path`, symlinks followed (a dangling link is nothing).
bool pathExists(const std::string& path);
// Something is at `path` itself: a symlink counts whether or not its target exists.
bool entryExists(const std::string& path);
// Both files readable and byte for byte the same.
bool filesEqual(const std::string& a, const std::string& b);

}  // namespace vandu::base
