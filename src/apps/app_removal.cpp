#include "apps/app_removal.hpp"

#include <exception>
#include <string_view>

#include <unistd.h>

#include "base/fs.hpp"

namespace vandu::apps {

void removeExpressRoute(const std::string& home, const std::string& name) {
  const std::string path = home + "/api-server.js";
  try {
    if (::access(path.c_str(), F_OK) != 0) return;
    // The same lock as the line's writer at app creation, for the whole read-modify-write.
    auto lock = base::FileLock::forFile(path);
    auto text = base::tryReadFile(path);
    if (!text) return;
    // The quote after the name keeps the mount of an app whose name begins with this one.
    const std::string mount = "app.use('/apps/" + name + "'";
    std::string kept;
    bool dropped = false, first = true;
    size_t start = 0;
    while (true) {
      size_t end = text->find('\n', start);
      std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.find(mount) != std::string_view::npos) {
        dropped = true;
      } else {
        if (!first) kept += '\n';
        kept += line;
        first = false;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!dropped) return;
    base::atomicWrite(path, kept, 0644, {.keepExistingMode = true});
  } catch (const std::exception&) {
  }
}

}  // namespace vandu::apps
