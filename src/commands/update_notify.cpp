#include "commands/update_notify.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "auth/paths.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "buildinfo.hpp"
#include "commands/checked_cache.hpp"
#include "commands/workspace_notice.hpp"
#include "output/print.hpp"
#include "version/compare.hpp"

namespace vandu::commands {

namespace {

constexpr auto kUpdateCacheTTL = std::chrono::hours(24);

std::atomic<int> runningChecks{0};

std::string newerOrEmpty(const std::string& latest, const std::string& running) {
  return !latest.empty() && version::IsNewer(latest, running) ? latest : "";
}

// The network part of the check, run on its own thread with values gathered beforehand.
std::string askService(const std::string& baseURL, const std::string& key,
                       const std::string& running) {
  api::Client client(baseURL, key);
  client.ProfileName = "default";  // errors here are never shown
  client.Timeout = kBackgroundCheckTimeout;
  api::VersionResponse v = client.GetVersion();
  if (v.CLIVersion.empty()) return "";
  saveUpdateCache(v.CLIVersion);
  return newerOrEmpty(v.CLIVersion, running);
}

}  // namespace

std::string updateCachePath() {
  auto dir = auth::configDir();
  return dir ? *dir + "/update_check.json" : "";
}

std::optional<updateCache> loadUpdateCache() {
  auto file = loadCheckedCache(updateCachePath());
  if (!file) return std::nullopt;
  updateCache c;
  c.CheckedAt = file->CheckedAt;
  const nlohmann::json* latest = base::jsonMember(file->Object, "latest_version");
  if (latest && !latest->is_null()) {
    if (!latest->is_string()) return std::nullopt;
    c.LatestVersion = latest->get<std::string>();
  }
  return c;
}

void saveUpdateCache(const std::string& latest) {
  saveCheckedCache(updateCachePath(), "latest_version", latest);
}

std::shared_ptr<OneSlot<std::string>> startUpdateCheck() {
  return startUpdateCheck(buildinfo::Version);
}

std::shared_ptr<OneSlot<std::string>> startUpdateCheck(const std::string& running) {
  auto slot = std::make_shared<OneSlot<std::string>>();
  if (running == "dev") {
    slot->put("");
    return slot;
  }
  if (auto cache = loadUpdateCache();
      cache && base::sub(base::now(), cache->CheckedAt) < kUpdateCacheTTL) {
    slot->put(newerOrEmpty(cache->LatestVersion, running));
    return slot;
  }
  // The local look-ups are quick; only the request goes to the background.
  std::string baseURL = auth::LoadAPIURL();
  std::string key;
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    // Asked without a key: the version endpoint answers anyone.
  }
  std::thread([slot, baseURL, key, running, mark = std::make_shared<BackgroundCheckRun>()] {
    std::string result;
    try {
      result = askService(baseURL, key, running);
    } catch (...) {
      result.clear();
    }
    slot->put(result);
  }).detach();
  return slot;
}

BackgroundCheckRun::BackgroundCheckRun() { ++runningChecks; }
BackgroundCheckRun::~BackgroundCheckRun() { --runningChecks; }
int runningBackgroundChecks() { return runningChecks.load(); }

std::string updateNoticeText(const std::string& version) {
  return fmt::format("\nA new version of vandu is available ({}). Run: vandu update\n", version);
}

void printBackgroundNotices(const base::IO& io, OneSlot<std::string>* update, OneSlot<int>* workspace) {
  auto& err = io.err();
  if (update) {
    if (auto v = update->tryTake(); v && !v->empty()) err << output::OutsideTextErr(io, updateNoticeText(*v));
  }
  if (workspace) {
    if (auto n = workspace->tryTake(); n && *n > 0) err << workspaceNoticeText(*n);
  }
  err.flush();
}

}  // namespace vandu::commands
