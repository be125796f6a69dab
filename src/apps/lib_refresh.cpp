#include "apps/lib_refresh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/page_lock.hpp"
#include "apps/patterns.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace vandu::apps {

std::string refreshResult::summary() const {
  if (!changed) return "already migrated";
  std::vector<std::string> parts;
  if (!htmlPaths.empty()) parts.push_back(fmt::format("rewrote {} index.html", htmlPaths.size()));
  if (deletedLocal) parts.push_back("deleted local vandu-ai.js");
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string rewriteLibScriptRefs(const std::string& page) {
  return scriptRefRegex().replaceAll(page, R"(<script src="/_/lib/vandu-ai.js"${1}>)");
}

refreshResult refreshAppLib(const std::string& appDir, bool keepLocal) {
  refreshResult result;
  // The pages are read, rewritten and the local copies removed under the app's page lock, so a
  // writer of the page that read it earlier cannot put the old reference back once the copy is gone.
  auto lock = lockAppPages(appDir);
  for (const char* rel : {"index.html", "public/index.html"}) {
    const std::string path = appDir + "/" + rel;
    std::optional<std::string> page;
    try {
      page = base::readFileIfExists(path);
    } catch (...) {
      wrapError(fmt::format("read {}", path), std::current_exception());
    }
    if (!page) continue;
    std::string rewritten = rewriteLibScriptRefs(*page);
    if (rewritten == *page) continue;
    try {
      base::atomicWrite(path, rewritten, 0644, {.keepExistingMode = true});
    } catch (...) {
      wrapError(fmt::format("write {}", path), std::current_exception());
    }
    result.htmlPaths.push_back(path);
    result.changed = true;
  }
  // Only now that every page is written (and synced) does the copy they loaded go.
  if (keepLocal) return result;
  for (const char* rel : {"vandu-ai.js", "public/vandu-ai.js"}) {
    const std::string path = appDir + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      try {
        base::throwSystemError("remove", path, err);
      } catch (...) {
        wrapError(fmt::format("remove {}", path), std::current_exception());
      }
    }
    result.deletedLocal = true;
    result.changed = true;
  }
  return result;
}

}  // namespace vandu::apps
