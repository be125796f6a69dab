/*
 * Keeps the set of finished migration ids in one JSON file under the home folder. A caller loads
 * the set, adds its own ids and saves the result; the save writes just what it is given, so ids
 * left out of the set are lost.
 */
#include "openclaw/completed_migrations.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"

namespace vandu::openclaw {

namespace {

std::string recordPath(const std::string& home) { return home + "/.vandu/config-migrations.json"; }

}  // namespace

CompletedMigrations loadCompletedMigrations(const std::string& home) {
  auto content = base::tryReadFile(recordPath(home));
  if (!content) return {};
  auto doc = base::tryParseJSON(*content);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("completed");
  if (it == doc->end() || it->is_null()) return {};
  if (!it->is_array()) return {};
  CompletedMigrations out;
  for (const auto& id : *it) {
    // One entry that is not a text discards the ids gathered before it as well: ["a", 5] yields
    // the empty set, not {"a"}.
    if (!id.is_string()) return {};
    out.insert(id.get<std::string>());
  }
  return out;
}

void saveCompletedMigrations(const std::string& home, const CompletedMigrations& completed) {
  try {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : completed) ids.push_back(id);  // std::set keeps byte order
    const std::string text = base::toJSONText(nlohmann::json{{"completed", ids}}, base::JsonStyle{.indent = true});
    base::ensureDir(home + "/.vandu", 0755);
    base::atomicWrite(recordPath(home), text, 0644, base::WriteOptions{.keepExistingMode = true});
  } catch (const std::exception&) {
    // Unrecorded ids are pending again next time, which is the whole cost of a failed save.
  }
}

}  // namespace vandu::openclaw
