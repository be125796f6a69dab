/*
 * Keeps the result of a background check on disk together with the time it ran. Loading answers
 * nullopt for content it can't use and saving swallows exceptions from the write, so a bad cache
 * costs a repeated check, not a failed command.
 */
#include "commands/checked_cache.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"

namespace vandu::commands {

std::optional<checkedCacheFile> loadCheckedCache(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::tryReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::tryParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  checkedCacheFile c;
  const nlohmann::json* at = base::jsonMember(*j, "checked_at");
  if (at && !at->is_null()) {
    if (!at->is_string()) return std::nullopt;
    auto t = base::tryParseRFC3339(at->get<std::string>());
    if (!t) return std::nullopt;
    c.CheckedAt = *t;
  }
  // The move has to come last, because `at` points into the parsed object.
  c.Object = std::move(*j);
  return c;
}

void saveCheckedCache(const std::string& path, const std::string& key,
                      const nlohmann::ordered_json& value) {
  if (path.empty()) return;
  nlohmann::ordered_json j;
  j["checked_at"] = base::formatRFC3339Nano(base::inLocal(base::now()));
  j[key] = value;
  try {
    base::makeDirs(path.substr(0, path.rfind('/')), 0700);
    base::atomicWrite(path, base::toJSONText(j), 0600);
  } catch (const std::exception&) {
    // The next run checks again.
  }
}

}  // namespace vandu::commands
