/*
 * Works out how many workspace templates are pending without holding up the command that is
 * running. startWorkspaceCheck first tries workspaceCountWithoutAsking, which answers from the
 * cache or from the lack of a key; otherwise a detached thread runs askWorkspaceUpdates and puts
 * the result in the shared slot. The request path decodes the answer, compares it with the local
 * versions and caches the count, so later runs within 24 hours need no request. Failures end as a
 * count of 0 and leave the cache alone.
 */
#include "commands/workspace_notice.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "auth/paths.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "commands/checked_cache.hpp"
#include "commands/update_notify.hpp"
#include "commands/workspace_versions.hpp"

namespace vandu::commands {

namespace {

constexpr auto kWorkspaceCacheTTL = std::chrono::hours(24);

// Keeps just name and version. A null body or an absent or null "files" means no templates, while
// a wrong type throws, which askWorkspaceUpdates turns into 0 without caching it.
std::vector<workspaceTemplate> decodeTemplates(const std::string& body) {
  nlohmann::json j = base::parseJSON(body);
  std::vector<workspaceTemplate> out;
  if (j.is_null()) return out;
  if (!j.is_object()) throw Error("unexpected workspace updates answer");
  const nlohmann::json* files = base::jsonMember(j, "files");
  if (!files || files->is_null()) return out;
  if (!files->is_array()) throw Error("unexpected workspace updates answer");
  for (const auto& f : *files) {
    if (!f.is_object()) throw Error("unexpected workspace updates answer");
    workspaceTemplate t;
    for (auto [key, dest] : {std::pair{"name", &t.name}, std::pair{"version", &t.version}}) {
      const nlohmann::json* v = base::jsonMember(f, key);
      // An absent or null value leaves the string empty; the entry is still kept and counted
      // against the local versions.
      if (!v || v->is_null()) continue;
      if (!v->is_string()) throw Error("unexpected workspace updates answer");
      *dest = v->get<std::string>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string workspaceCheckCachePath() {
  auto dir = auth::configDir();
  return dir ? *dir + "/workspace_check.json" : "";
}

// An absent or null count reads as 0, but one that is not an integer voids the whole cache, which
// leads to a fresh request.
std::optional<workspaceCheckCache> loadWorkspaceCheckCache() {
  auto file = loadCheckedCache(workspaceCheckCachePath());
  if (!file) return std::nullopt;
  workspaceCheckCache c;
  c.CheckedAt = file->CheckedAt;
  const nlohmann::json* n = base::jsonMember(file->Object, "update_count");
  if (n && !n->is_null()) {
    if (!n->is_number_integer()) return std::nullopt;
    c.UpdateCount = n->get<int64_t>();
  }
  return c;
}

void saveWorkspaceCheckCache(int64_t count) {
  saveCheckedCache(workspaceCheckCachePath(), "update_count", count);
}

std::optional<int> workspaceCountWithoutAsking(std::string* key) {
  // The comparison is strict: an entry exactly 24 hours old is asked for again.
  if (auto cache = loadWorkspaceCheckCache();
      cache && base::sub(base::now(), cache->CheckedAt) < kWorkspaceCacheTTL) {
    return static_cast<int>(cache->UpdateCount);
  }
  try {
    *key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    // Not cached, so the first run after a key is stored asks at once instead of trusting a zero
    // for a day.
    return 0;
  }
  return std::nullopt;
}

int askWorkspaceUpdates(const std::string& baseURL, const std::string& key) {
  try {
    api::Client client(baseURL, key);
    client.ProfileName = "default";  // errors here are never shown
    client.Timeout = kBackgroundCheckTimeout;
    auto files = decodeTemplates(client.Get("/api/v1/workspace/updates"));
    int count = countPendingTemplates(files, loadWorkspaceVersions());
    // Reached only when request, decoding and comparison all succeeded; after a failure the next
    // start tries again.
    saveWorkspaceCheckCache(count);
    return count;
  } catch (...) {
    // Catches everything because this runs on a detached thread, where an escaping exception would
    // terminate the process.
    return 0;
  }
}

std::shared_ptr<OneSlot<int>> startWorkspaceCheck() {
  auto slot = std::make_shared<OneSlot<int>>();
  std::string key;
  if (auto known = workspaceCountWithoutAsking(&key)) {
    slot->put(*known);
    return slot;
  }
  std::string baseURL = auth::LoadAPIURL();
  // Captures by value, since the thread may outlive this function and its locals. `mark` is not
  // used in the body; it lives exactly as long as the closure.
  std::thread([slot, baseURL, key, mark = std::make_shared<BackgroundCheckRun>()] {
    slot->put(askWorkspaceUpdates(baseURL, key));
  }).detach();
  return slot;
}

std::string workspaceNoticeText(int count) {
  return fmt::format(
      "\n🔔 Workspace updates available ({} file(s)). Run `vandu workspace update` to review.\n",
      count);
}

}  // namespace vandu::commands
