// The home dashboard's files: the embedded set (server, starter-kit gate, browser AI library,
// pages) copied into the instance account's home folder, whole at hand-over and file by file on
// updates. The home page is left alone when the owner opted out of it, or when the old page's
// tiles could not be saved into the user-apps registry first.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vandu::apps {

// A failed sync: the error's text, and the relative paths written before the failure.
class DashboardSyncError : public Error {
 public:
  DashboardSyncError(const std::string& message, std::vector<std::string> written)
      : Error(message), written_(std::move(written)) {}
  const std::vector<std::string>& written() const noexcept { return written_; }

 private:
  std::vector<std::string> written_;
};

// Whether <destDir>/.vandu/custom-dashboard can be examined (only its existence counts).
bool customDashboardOptOut(const std::string& destDir);

// Writes every file of the set under destDir (folders 0755, new files 0644, both reduced by the
// umask; an existing file is rewritten in place and keeps its mode and owner).
void ExtractDashboard(const std::string& destDir);

// Writes only the files whose bytes differ and returns their relative paths in walk order. Does
// nothing when <destDir>/api-server.js does not exist. On a failure the error is thrown as
// DashboardSyncError, which carries the files written before it.
std::vector<std::string> SyncDashboard(const std::string& destDir);

}  // namespace vandu::apps
