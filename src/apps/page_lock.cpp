// The app page lock: one side file per app folder, taken by every writer of its pages.
#include "apps/page_lock.hpp"

#include <sys/stat.h>

namespace vandu::apps {

std::optional<base::FileLock> lockAppPages(const std::string& appFolder) {
  struct stat st {};
  if (::stat(appFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return base::FileLock::forFile(appFolder + "/index.html");
}

}  // namespace vandu::apps
