// The zip writer of `vandu zip`, on libarchive's zip format with Deflate.
#include "docs/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::docs {

namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

std::string baseName(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) throw base::SystemError("getwd: " + base::errnoText(errno), errno);
  return cleanPath(std::string(cwd.get()) + "/" + p);
}

// The process's file-creation mask (read by setting and restoring it).
mode_t currentUmask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

bool endsWithZip(std::string_view s) {
  if (s.size() < 4) return false;
  std::string tail(s.substr(s.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".zip";
}

// Whether a file name is one of vandu's temporary files: ".<name>.tmp-XXXXXX", as the atomic
// writers and the zip writer name theirs, or "<name>.zip.tmp-XXXXXX", as earlier versions of the
// zip writer named theirs. Such a file is a write under way or the leftover of a killed run, never
// something to pack.
bool isVanduTemporary(std::string_view name) {
  const auto stem = base::temporaryStem(name);
  if (!stem) return false;
  if (stem->size() >= 2 && (*stem)[0] == '.') return true;
  return endsWithZip(*stem);
}

// Whether a file name is a temporary archive of the zip writer (this version's or an earlier
// one's), whatever archive it was meant to become.
bool isZipTemporary(std::string_view name) {
  const auto stem = base::temporaryStem(name);
  return stem && endsWithZip(*stem) && *stem != ".zip";
}

// Removes the temporary archives that killed runs left in `folder`: only regular files of this
// user named as the zip writer names them, and only those no run holds (a run holds a lock on its
// temporary file from its first moment to its rename). A file not yet locked is a few microseconds
// old and still empty: empty ones younger than two seconds stay.
void sweepZipTemporaries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const int dfd = ::dirfd(dir.get());
  const time_t young = ::time(nullptr) - 2;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!isZipTemporary(e->d_name)) continue;
    base::UniqueFd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a run is writing it
    if (st.st_size == 0 && st.st_mtime > young) continue;
    struct stat now {};
    // Still the file that was checked (not replaced meanwhile).
    if (::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      continue;
    }
    (void)::unlinkat(dfd, e->d_name, 0);
  }
}

// Refuses an entry name that an extractor could resolve outside the folder it unpacks into: a
// backslash (a folder separator to some) or a ".." segment.
void checkEntryName(const std::string& name, const std::string& path) {
  bool dotdot = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) dotdot = true;
    start = end + 1;
  }
  if (dotdot || name.find('\\') != std::string::npos) {
    throw Error("refuse " + path + ": its name in the archive, " + base::quote(name) +
                ", holds a backslash or a \"..\" segment, which extractors may resolve outside the folder they "
                "unpack into; rename it or leave it out with --exclude");
  }
}

// The archive being written: a temporary file in the destination's folder (named as the house's
// atomic writers name theirs, so that the stale ones of killed runs are swept the same way),
// removed unless committed.
class ZipOut {
 public:
  ZipOut(const std::string& dest) : dest_(dest) {
    sweepZipTemporaries(base::dirName(dest));
    tmp_ = base::dirName(dest) + "/." + baseName(dest) + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp_.data(), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      tmp_.clear();
      throw Error("create " + dest + ": open " + dest + ": " + base::errnoText(err));
    }
    fd_.reset(fd);
    // Held until the file is renamed into place: the sweep of other runs leaves it alone.
    (void)::flock(fd, LOCK_EX);
    ::fchmod(fd, 0666 & ~currentUmask());
    a_.reset(archive_write_new());
    // No padding after the central directory: the file ends where the archive does.
    if (!a_ || archive_write_set_format_zip(a_.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(a_.get(), fd_.get()) != ARCHIVE_OK) {
      const std::string why = a_ ? archiveError(a_.get()) : std::string("out of memory");
      a_.reset();
      ::unlink(tmp_.c_str());
      throw Error("create " + dest + ": " + why);
    }
  }
  ~ZipOut() {
    a_.reset();
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  archive* get() const { return a_.get(); }
  const std::string& tempPath() const { return tmp_; }

  // Writes the central directory, closes the file and renames it into place.
  void commit() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) throw Error("finalize archive: " + archiveError(a_.get()));
    a_.reset();
    if (::fsync(fd_.get()) != 0) throw Error("close " + dest_ + ": " + base::errnoText(errno));
    // Renamed while still open (and locked), then closed.
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) {
      throw Error("close " + dest_ + ": rename: " + base::errnoText(errno));
    }
    tmp_.clear();
    if (::close(fd_.release()) != 0) throw Error("close " + dest_ + ": " + base::errnoText(errno));
  }

 private:
  std::string dest_;
  std::string tmp_;
  base::UniqueFd fd_;
  std::unique_ptr<archive, WriterFree> a_;
};

// Stores one file system entry; 1 when a regular file was stored.
int writeEntry(archive* zw, const std::string& path, std::string name, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  if (!e) throw Error("header " + path + ": out of memory");
  archive_entry_copy_stat(e.get(), &st);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_set_nlink(e.get(), 1);
  if (S_ISDIR(st.st_mode)) {
    if (name.empty() || name.back() != '/') name += '/';
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), 0);
    if (archive_write_header(zw, e.get()) != ARCHIVE_OK) throw Error("dir entry " + name + ": " + archiveError(zw));
    return 0;
  }
  archive_entry_set_pathname(e.get(), name.c_str());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    int err = errno;
    throw Error("open " + path + ": open " + path + ": " + base::errnoText(err));
  }
  // The size that goes into the header is the one of the file as opened.
  struct stat now {};
  if (::fstat(fd.get(), &now) == 0) archive_entry_set_size(e.get(), now.st_size);
  if (archive_write_header(zw, e.get()) != ARCHIVE_OK) throw Error("entry " + name + ": " + archiveError(zw));
  char buf[128 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("write " + name + ": read " + path + ": " + base::errnoText(errno));
    }
    if (n == 0) break;
    if (archive_write_data(zw, buf, static_cast<size_t>(n)) < 0) throw Error("write " + name + ": " + archiveError(zw));
  }
  return 1;
}

// The name a folder source's entries start with: its base name, or, for a folder named by ".."
// steps ("..", "../.."), the base name of the folder it is, so that no entry name climbs out of
// the folder it is unpacked into.
std::string entryRoot(const std::string& src, const std::string& cleaned) {
  const std::string base = baseName(cleaned);
  // The current folder and the root: their entries need no prefix ("./", "/").
  if (base == "." || base == "/") return "";
  if (base != "..") return base;
  return baseName(absolutePath(src));
}

struct Walk {
  archive* zw;
  const std::vector<std::string>& excludes;
  const std::string& destAbs;
  const std::string& tempAbs;
  const std::string& source;
  int files = 0;

  bool isOwnArchive(const std::string& path) const {
    const std::string abs = absolutePath(path);
    return abs == destAbs || abs == tempAbs;
  }

  // Whether the entry is left out whatever the patterns say: the archive itself, and the
  // temporary files of vandu's writers (this run's and those of other and killed runs).
  bool isOwnMaking(const std::string& path, const struct stat& st) const {
    return isOwnArchive(path) || (S_ISREG(st.st_mode) && isVanduTemporary(baseName(path)));
  }

  // Visits `path` (named `name` in the archive) and, for a folder, its entries in byte order.
  // An empty `name` is a folder whose entries go to the top of the archive (the current folder,
  // or "/"): it gets no entry of its own.
  void visit(const std::string& path, const std::string& name, const struct stat& st) {
    if (!name.empty()) {
      if (isExcluded(name, excludes)) return;
      if (isOwnMaking(path, st)) return;
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) checkEntryName(name, path);
      files += writeEntry(zw, path, name, st);
    }
    if (!S_ISDIR(st.st_mode)) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) throw Error("walk " + source + ": open " + path + ": " + base::errnoText(errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = ::readdir(dir.get())) {
      std::string n = d->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    if (errno != 0) throw Error("walk " + source + ": readdirent " + path + ": " + base::errnoText(errno));
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string childPath = path == "/" ? "/" + n : path + "/" + n;
      struct stat cst {};
      if (::lstat(childPath.c_str(), &cst) != 0) {
        if (errno == ENOENT) continue;  // gone while walking
        throw Error("walk " + source + ": lstat " + childPath + ": " + base::errnoText(errno));
      }
      visit(childPath, name.empty() ? n : name + "/" + n, cst);
    }
  }
};

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string deriveDest(const std::string& dest, const std::vector<std::string>& sources) {
  if (!dest.empty()) {
    std::string tail = dest.size() >= 4 ? dest.substr(dest.size() - 4) : dest;
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".zip" ? dest : dest + ".zip";
  }
  if (sources.size() == 1) {
    std::string base = baseName(cleanPath(sources[0]));
    if (base != "/") {
      if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
    }
    if (!base.empty() && base != "." && base != "/") return base + ".zip";
  }
  return "archive.zip";
}

bool isExcluded(const std::string& name, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return false;
  auto slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  for (std::string pattern : excludes) {
    // "node_modules/" names a folder: it matches like "node_modules", and an excluded folder is
    // skipped with everything below it. A pattern of slashes alone names nothing.
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    if (pattern == "/") continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
    if (::fnmatch(pattern.c_str(), last.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

ZipResult buildZip(const std::string& destPath, const std::vector<std::string>& sources,
                   const std::vector<std::string>& excludes) {
  std::string destAbs;
  try {
    destAbs = absolutePath(destPath);
  } catch (const std::exception& e) {
    throw Error(std::string("resolve dest: ") + e.what(), std::current_exception());
  }
  try {
    base::ensureDir(base::dirName(destAbs), 0755);
  } catch (const std::exception& e) {
    throw Error(std::string("create dest dir: ") + e.what(), std::current_exception());
  }
  // Every entry's compressor takes a few hundred kilobytes and gives them back; without this the
  // allocator returns that memory to the system after each file and faults it in again for the
  // next, which made a tree of small files some twenty times slower to pack.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ZipOut out(destAbs);
  const std::string tempAbs = out.tempPath();
  int files = 0;
  for (const auto& src : sources) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      throw Error("stat " + src + ": lstat " + src + ": " + base::errnoText(errno));
    }
    const std::string cleaned = cleanPath(src);
    Walk w{out.get(), excludes, destAbs, tempAbs, src};
    if (S_ISDIR(st.st_mode)) {
      w.visit(cleaned, entryRoot(src, cleaned), st);
    } else {
      if (isExcluded(baseName(cleaned), excludes) || w.isOwnMaking(cleaned, st)) continue;
      if (S_ISREG(st.st_mode)) checkEntryName(baseName(cleaned), cleaned);
      w.files += writeEntry(out.get(), cleaned, baseName(cleaned), st);
    }
    files += w.files;
  }
  out.commit();
  struct stat fin {};
  if (::stat(destAbs.c_str(), &fin) != 0) throw Error("stat " + destAbs + ": " + base::errnoText(errno));
  return {destAbs, files, static_cast<std::int64_t>(fin.st_size)};
}

}  // namespace vandu::docs
