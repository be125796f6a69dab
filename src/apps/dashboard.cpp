// Copying the embedded dashboard set into a home folder.
#include "apps/dashboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "apps/registry.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "embedded/fileset.hpp"
#include "identity/home.hpp"

namespace vandu::apps {

namespace {

constexpr const char* kRoot = "files/dashboard";
constexpr const char* kHomePage = "www/index.html";

// The files and folders of the set in lexical walk order; `fn` gets the embedded path, the
// path relative to the root and whether the entry is a folder. The root itself is not visited.
void walk(const embedded::FileSet& fs, const std::string& dir, const std::string& rel,
          const std::function<void(const std::string&, const std::string&, bool)>& fn) {
  for (const auto& e : fs.readDir(dir)) {
    std::string path = dir + "/" + e.name;
    std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
    fn(path, relPath, e.isDir);
    if (e.isDir) walk(fs, path, relPath, fn);
  }
}

std::string_view readEmbedded(const std::string& path) {
  try {
    return embedded::dashboardFS().readFile(path);
  } catch (...) {
    wrapError(fmt::format("read embedded {}", path), std::current_exception());
  }
}

// ensureDir's failure already reads "mkdir <folder>: <reason>".
void makeFolder(const std::string& path) { base::ensureDir(path, 0755); }

// Replaces the file whole (temporary file and rename, so a full disk or a kill leaves the old
// file); a new one is made with 0644 less the umask, an existing file keeps its mode and owner.
void writeWhole(const std::string& path, std::string_view bytes) {
  base::atomicWrite(path, bytes, 0644, {.keepExistingMode = true, .fsync = false});
}

// Whether the home page must be left alone: the owner's opt-out, or a failed tile migration.
bool keepHomePage(const std::string& destDir) {
  bool migrationFailed = false;
  try {
    MigrateLegacyTiles(destDir);
  } catch (const std::exception&) {
    migrationFailed = true;
  }
  return migrationFailed || customDashboardOptOut(destDir);
}

}  // namespace

bool customDashboardOptOut(const std::string& destDir) {
  struct stat st {};
  return ::lstat(identity::vanduPath(destDir, "custom-dashboard").c_str(), &st) == 0;
}

void ExtractDashboard(const std::string& destDir) {
  bool keepHome = keepHomePage(destDir);
  const auto& set = embedded::dashboardFS();
  walk(set, kRoot, "", [&](const std::string& path, const std::string& rel, bool isDir) {
    if (rel == kHomePage && keepHome) return;
    std::string dest = destDir + "/" + rel;
    if (isDir) {
      makeFolder(dest);
      return;
    }
    std::string_view bytes = readEmbedded(path);
    makeFolder(base::dirName(dest));
    writeWhole(dest, bytes);
  });
}

std::vector<std::string> SyncDashboard(const std::string& destDir) {
  std::vector<std::string> changed;
  struct stat st {};
  if (::stat((destDir + "/api-server.js").c_str(), &st) != 0 && errno == ENOENT) return changed;
  bool keepHome = keepHomePage(destDir);
  const auto& set = embedded::dashboardFS();
  try {
    walk(set, kRoot, "", [&](const std::string& path, const std::string& rel, bool isDir) {
      if (isDir || (rel == kHomePage && keepHome)) return;
      std::string_view bytes = readEmbedded(path);
      std::string dest = destDir + "/" + rel;
      auto installed = base::tryReadFile(dest);
      if (installed && *installed == bytes) return;
      makeFolder(base::dirName(dest));
      writeWhole(dest, bytes);
      changed.push_back(rel);
    });
  } catch (const std::exception& e) {
    throw DashboardSyncError(e.what(), std::move(changed));
  }
  return changed;
}

}  // namespace vandu::apps
