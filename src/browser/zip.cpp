// Downloading a zip archive and extracting it with libarchive. Every entry must land inside the
// target folder ("zip-slip" names such as ../evil are refused), and link entries are refused, so
// an archive can never write or point outside the folder it is extracted into.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "browser/internal.hpp"

namespace vandu::browser {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive's message for the last failure; it may have none (a NULL pointer), which must not
// reach the formatter.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "damaged or unreadable archive data";
}

// Go's filepath.Clean: lexical normalisation without a trailing "/".
std::string cleanPath(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

void writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      base::throwSystemError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Extracts the current entry of `a` below `target` (already cleaned); `total` counts the bytes
// written by all entries so far, whatever sizes the archive's headers claim.
void extractZipEntry(archive* a, archive_entry* entry, const std::string& target, const std::string& zipPath,
                     std::uint64_t& total, std::uint64_t totalCap) {
  const char* rawName = archive_entry_pathname(entry);
  std::string name = rawName ? rawName : "";
  std::string dest = cleanPath(target + "/" + name);
  if (dest != target && dest.compare(0, target.size() + 1, target + "/") != 0) {
    throw Error(fmt::format("zip entry escapes destination: {}", name));
  }
  mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) {
    base::ensureDir(dest, 0755);
    return;
  }
  if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
    throw Error(fmt::format("zip entry is a link: {}", name));
  }
  base::ensureDir(base::dirName(dest), 0755);
  mode_t perm = archive_entry_perm(entry) & 07777;
  if (perm == 0) perm = 0644;
  base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm));
  if (!fd.valid()) base::throwSystemError("open", dest, errno);
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) throw Error(fmt::format("read {} in {}: {}", name, zipPath, archiveError(a)));
    if (offset > written) {
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) base::throwSystemError("seek", dest, errno);
      written = offset;
    }
    total += size;
    if (total > totalCap) throw Error(fmt::format("zip exceeds the decompressed size cap ({} bytes)", totalCap));
    writeAll(fd.get(), static_cast<const char*>(buf), size, dest);
    written += static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd.get(), written) != 0) base::throwSystemError("truncate", dest, errno);
}

}  // namespace

void extractZipFile(const std::string& zipPath, const std::string& targetDir, std::uint64_t totalCap) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), zipPath.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw Error(fmt::format("open zip: {}: {}", zipPath, archiveError(a.get())));
  }
  base::ensureDir(targetDir, 0755);
  std::string target = cleanPath(targetDir);
  archive_entry* entry = nullptr;
  std::uint64_t total = 0;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      throw Error(fmt::format("open zip: {}: {}", zipPath, archiveError(a.get())));
    }
    extractZipEntry(a.get(), entry, target, zipPath, total, totalCap);
  }
}

void downloadAndExtractZip(const Context& ctx, const std::string& url, const std::string& targetDir,
                           const std::string& what) {
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/vandu-chrome-XXXXXX.zip";
  int raw = ::mkstemps(tmpl.data(), 4);
  if (raw < 0) base::throwSystemError("write zip: open", tmpl, errno);
  base::UniqueFd fd(raw);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};

  std::uint64_t received = 0;
  if (ctx.onStep) ctx.onStep("Downloading " + what);
  // HTTPS only and no redirects: the URL was checked against the one configured download host.
  auto resp = base::httpGet(url, {.timeout = ctx.remaining(),
                                  .httpsOnly = true,
                                  .sink = [&](std::string_view chunk) {
                                    try {
                                      writeAll(fd.get(), chunk.data(), chunk.size(), tmpl);
                                      received += chunk.size();
                                      if (ctx.onStep) {
                                        ctx.onStep(fmt::format("Downloading {}: {:.1f} MB", what,
                                                               static_cast<double>(received) / 1e6));
                                      }
                                    } catch (...) {
                                      wrapError("write zip", std::current_exception());
                                    }
                                  }});
  if (resp.status != 200) throw Error(fmt::format("download returned HTTP {}", resp.status));
  fd.reset();
  if (ctx.onStep) ctx.onStep("Extracting " + what);
  extractZipFile(tmpl, targetDir);
}

}  // namespace vandu::browser
