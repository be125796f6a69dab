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
#include "commands/visibility.hpp"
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

namespace {

// The update notice when it is known without asking: "" for a "dev" build, or from a fresh cache.
std::optional<std::string> updateWithoutAsking(const std::string& running) {
  if (running == "dev") return "";
  if (auto cache = loadUpdateCache(); cache && base::sub(base::now(), cache->CheckedAt) < kUpdateCacheTTL) {
    return newerOrEmpty(cache->LatestVersion, running);
  }
  return std::nullopt;
}

// The stored key, or "" without one: the version endpoint answers anyone.
std::string storedKeyOrNone() {
  try {
    return auth::LoadAPIKey();
  } catch (const std::exception&) {
    return "";
  }
}

std::string askServiceQuietly(const std::string& baseURL, const std::string& key, const std::string& running) {
  try {
    return askService(baseURL, key, running);
  } catch (...) {
    return "";
  }
}

}  // namespace

std::shared_ptr<OneSlot<std::string>> startUpdateCheck(const std::string& running) {
  auto slot = std::make_shared<OneSlot<std::string>>();
  if (auto known = updateWithoutAsking(running)) {
    slot->put(*known);
    return slot;
  }
  // The local look-ups are quick; only the request goes to the background.
  std::string baseURL = auth::LoadAPIURL();
  std::string key = storedKeyOrNone();
  std::thread([slot, baseURL, key, running, mark = std::make_shared<BackgroundCheckRun>()] {
    slot->put(askServiceQuietly(baseURL, key, running));
  }).detach();
  return slot;
}

BackgroundChecks startBackgroundChecks(bool withWorkspace) {
  BackgroundChecks checks;
  checks.update = std::make_shared<OneSlot<std::string>>();
  const std::string running = buildinfo::Version;
  std::optional<std::string> update = updateWithoutAsking(running);
  if (update) checks.update->put(*update);
  std::optional<int> workspace;
  std::string workspaceKey;
  if (withWorkspace) {
    checks.workspace = std::make_shared<OneSlot<int>>();
    workspace = workspaceCountWithoutAsking(&workspaceKey);
    if (workspace) checks.workspace->put(*workspace);
  }
  const bool askUpdate = !update, askWorkspace = withWorkspace && !workspace;
  if (!askUpdate && !askWorkspace) return checks;
  // Both requests go to the same service one after the other on one thread, so the second
  // reuses the first one's connection (the process's connection cache) instead of a TLS
  // handshake of its own in parallel.
  std::string baseURL = auth::LoadAPIURL();
  std::string updateKey = askUpdate ? storedKeyOrNone() : "";
  std::thread([checks, baseURL, updateKey, workspaceKey, running, askUpdate, askWorkspace,
               mark = std::make_shared<BackgroundCheckRun>()] {
    // After the identity look-up of this run, whose connection the requests then reuse.
    waitForIdentityCheck();
    if (askUpdate) checks.update->put(askServiceQuietly(baseURL, updateKey, running));
    if (askWorkspace) checks.workspace->put(askWorkspaceUpdates(baseURL, workspaceKey));
  }).detach();
  return checks;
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
