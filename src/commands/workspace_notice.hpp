// The workspace update notice: a background count of the workspace templates that changed on
// the service, cached for 24 hours in workspace_check.json.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "commands/globals.hpp"

namespace vandu::commands {

struct workspaceCheckCache {
  base::Time CheckedAt;  // checked_at
  int64_t UpdateCount = 0;  // update_count
};

// workspace_check.json in the configuration folder; empty when no folder is known.
std::string workspaceCheckCachePath();
std::optional<workspaceCheckCache> loadWorkspaceCheckCache();
// Writes {now, count}; failures are ignored.
void saveWorkspaceCheckCache(int64_t count);

// Starts the check and returns its slot at once. The slot gets exactly one value: the cached
// count when the cache is under 24 hours old; else, with a stored key, the count computed from
// GET /api/v1/workspace/updates on a thread of its own (then cached); 0 when there is no key or
// the request fails (nothing cached then).
std::shared_ptr<OneSlot<int>> startWorkspaceCheck();

// The parts of that check, for a caller that runs the request on a thread of its own: the count
// when it is known without asking (the fresh cache, or 0 without a stored key, which is then
// left in `key`), and the request itself (0 when it fails).
std::optional<int> workspaceCountWithoutAsking(std::string* key);
int askWorkspaceUpdates(const std::string& baseURL, const std::string& key);

// "\n🔔 Workspace updates available (%d file(s)). Run `vandu workspace update` to review.\n"
std::string workspaceNoticeText(int count);

}  // namespace vandu::commands
