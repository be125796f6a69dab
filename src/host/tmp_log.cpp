#include "host/tmp_log.hpp"

#include "base/fs.hpp"

namespace vandu::host {

void appendTmpLog(const std::string& path, std::string_view line) noexcept {
  try {
    base::appendLine(path, line, 0644, /*sharedFolder=*/true);
  } catch (...) {
    // A log line is never worth failing the work it describes.
  }
}

}  // namespace vandu::host
