/*
 * Turns what a user typed, an instance name or an ID, into an instance ID. Input shaped like an ID
 * comes straight back with no lookup. Otherwise the name is matched, ignoring case, against the
 * instance list, which comes from a cache file while that is fresh and from the paged API when it
 * is not. A fetch rewrites the cache, so a change on the server can go unnoticed until the entry
 * expires or InvalidateCache removes the file.
 */
#include "resolve/resolver.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "api/paging.hpp"
#include "auth/paths.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vandu::resolve {

namespace {

constexpr auto kCacheTTL = std::chrono::minutes(5);
constexpr int kPageSize = 100;

// Returns nullopt for a cache that is missing, malformed or expired, and instances() then fetches
// instead of failing.
std::optional<std::vector<instanceEntry>> readCache(const std::string& path) {
  auto text = base::tryReadFile(path);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto at = base::textAt(j, "fetched_at");
  if (!at) return std::nullopt;
  auto fetched = base::tryParseRFC3339(*at);
  if (!fetched) return std::nullopt;
  // An age of exactly five minutes already counts as expired.
  if (base::sub(base::now(), *fetched) >= kCacheTTL) return std::nullopt;
  std::vector<instanceEntry> out;
  const nlohmann::json* list = base::jsonMember(j, "instances");
  // A missing or null list is still a cache hit with no instances, while one entry that is not an
  // object rejects the whole file.
  if (list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& e : *list) {
      if (!e.is_object()) return std::nullopt;
      out.push_back({base::textOrEmpty(e, "id"), base::textOrEmpty(e, "name")});
    }
  }
  return out;
}

void writeCache(const std::string& path, const std::vector<instanceEntry>& list) {
  nlohmann::ordered_json j;
  j["instances"] = nlohmann::ordered_json::array();
  for (const auto& e : list) j["instances"].push_back({{"id", e.ID}, {"name", e.Name}});
  j["fetched_at"] = base::formatRFC3339Nano(base::inLocal(base::now()));
  try {
    base::makeDirs(path.substr(0, path.rfind('/')), 0700);
    // The replace handler keeps dump from throwing on a name with invalid UTF-8; the bad bytes are
    // stored as replacement characters.
    base::atomicWrite(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      0600);
  } catch (const std::exception&) {
    // A cache that cannot be written only means the next run fetches again.
  }
}

}  // namespace

// Checks only the length and the dash count, as in 8+4+4+4+12 characters plus 4 dashes = 36; dash
// positions and hex digits are not checked.
bool looksLikeID(const std::string& s) {
  std::string lower = base::toLower(s);
  if (lower.size() != 36) return false;
  size_t dashes = 0;
  for (char c : lower) dashes += c == '-';
  return dashes == 4;
}

// An empty result means there is no cache folder, and callers then skip the cache.
std::string cachePath() {
  auto dir = auth::cacheDir();
  return dir ? *dir + "/instances.json" : "";
}

void Resolver::InvalidateCache() {
  std::string path = cachePath();
  if (!path.empty()) ::unlink(path.c_str());
}

std::vector<instanceEntry> Resolver::fetchInstances() {
  std::vector<instanceEntry> all;
  // No cap on the pages: a service that ignores the page number repeats a page, which ends the
  // fetch with an error rather than a list cut short.
  api::PageRepeatGuard repeats("fetch instances for name resolution");
  for (int page = 1;; ++page) {
    std::string body;
    try {
      body = client->Get(fmt::format("/api/v1/instances?per_page={}&page={}", kPageSize, page));
    } catch (...) {
      wrapError("fetch instances for name resolution", std::current_exception());
    }
    repeats.check(page, body);
    nlohmann::json j;
    try {
      j = base::parseJSON(body);
      if (!j.is_array() && !j.is_null()) {
        throw Error("cannot decode a JSON " + std::string(j.type_name()) +
                    " as a list of instances");
      }
    } catch (...) {
      wrapError("parse instances", std::current_exception());
    }
    size_t count = 0;
    if (j.is_array()) {
      for (const auto& e : j) {
        if (!e.is_object() && !e.is_null()) {
          throw Error("parse instances: cannot decode a JSON " + std::string(e.type_name()) +
                      " as an instance");
        }
        // Counted before null entries and those without an ID are dropped, because the page-end
        // test below needs the raw size: a full page with one null adds 99 instances but must not
        // end the loop.
        ++count;
        if (e.is_null()) continue;
        instanceEntry entry{base::textOrEmpty(e, "id"), base::textOrEmpty(e, "name")};
        if (!entry.ID.empty()) all.push_back(std::move(entry));
      }
    }
    // A short page is the last one: 250 instances take pages of 100, 100 and 50, while exactly 200
    // need a third, empty page. A null body counts as empty.
    if (count < static_cast<size_t>(kPageSize)) break;
  }
  return all;
}

std::vector<instanceEntry> Resolver::instances() {
  const std::string path = cachePath();
  if (!path.empty()) {
    if (auto cached = readCache(path)) return *cached;
  }
  auto list = fetchInstances();
  if (!path.empty()) writeCache(path, list);
  return list;
}

std::string Resolver::Resolve(const std::string& nameOrID) {
  if (looksLikeID(nameOrID)) return nameOrID;
  auto list = instances();
  const std::string want = base::toLower(nameOrID);
  std::vector<const instanceEntry*> partial;
  for (const auto& e : list) {
    std::string name = base::toLower(e.Name);
    // An exact match wins at once, even after partial ones: "web" picks "web" although "web-1"
    // came earlier. Among equal names the first listed wins.
    if (name == want) return e.ID;
    // The pointers stay valid because list is not changed after this.
    if (name.find(want) != std::string::npos) partial.push_back(&e);
  }
  if (partial.empty()) throw Error("no instance found matching " + base::quote(want));
  if (partial.size() == 1) return partial.front()->ID;
  std::string lines;
  for (size_t i = 0; i < partial.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += fmt::format("  {} ({})", partial[i]->Name, partial[i]->ID.substr(0, 8));
  }
  throw Error(fmt::format("ambiguous name {} matches {} instances:\n{}", base::quote(want),
                          partial.size(), lines));
}

}  // namespace vandu::resolve
