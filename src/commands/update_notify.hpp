// The update notice: a background check, at most once per 24 hours per user, of whether the
// service offers a newer version of the tool, remembered in update_check.json.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/io.hpp"
#include "base/time.hpp"
#include "commands/globals.hpp"

namespace vandu::commands {

struct updateCache {
  base::Time CheckedAt;       // checked_at
  std::string LatestVersion;  // latest_version
};

// update_check.json in the configuration folder; empty when no folder is known (the cache is
// then neither read nor written).
std::string updateCachePath();
std::optional<updateCache> loadUpdateCache();
// Writes {now, latest} (folder 0700, file 0600, through a temporary file); failures are ignored.
void saveUpdateCache(const std::string& latest);

// Starts the check for the running build's version and returns its slot at once. The slot gets
// exactly one value: the newer version, or "" (also for a "dev" build, which never asks). A
// fresh cache answers at once; otherwise the request runs on a thread of its own with a client
// of its own (stored URL and key, never the --api-url/--api-key flags), and is abandoned when
// the process ends first.
std::shared_ptr<OneSlot<std::string>> startUpdateCheck();
// The same for a given running version.
std::shared_ptr<OneSlot<std::string>> startUpdateCheck(const std::string& runningVersion);

// Both background checks of a command's start (the update check and, unless `withWorkspace` is
// false, the workspace check of workspace_notice.hpp), with the same values as the two above:
// what is known without asking is put at once, and the requests that remain run one after the
// other on one thread of their own, over one connection to the service.
struct BackgroundChecks {
  std::shared_ptr<OneSlot<std::string>> update;
  std::shared_ptr<OneSlot<int>> workspace;  // null without the workspace check
};
BackgroundChecks startBackgroundChecks(bool withWorkspace);

// A background check's request is bounded (look-up, connection and answer together), so a
// resolver or service that never answers costs the check, never the command.
inline constexpr std::chrono::seconds kBackgroundCheckTimeout{5};

// Marks a background check as running for as long as it lives (one per check thread).
class BackgroundCheckRun {
 public:
  BackgroundCheckRun();
  ~BackgroundCheckRun();
  BackgroundCheckRun(const BackgroundCheckRun&) = delete;
  BackgroundCheckRun& operator=(const BackgroundCheckRun&) = delete;
};
// How many background checks are still running.
int runningBackgroundChecks();

// The notice line for a newer version.
std::string updateNoticeText(const std::string& version);

// The root post-run's notices: takes each slot's value without waiting and prints the update
// notice (non-empty version) and the workspace notice (count above 0) on standard error of `io`
// (the version made safe for it when it is a terminal). The caller skips this under -o json.
void printBackgroundNotices(const base::IO& io, OneSlot<std::string>* update, OneSlot<int>* workspace);

}  // namespace vandu::commands
