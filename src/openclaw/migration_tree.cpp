/*
 * Edits a parsed openclaw.json tree in place and reports whether anything changed. The typed
 * setters share setLeaf, which gets the parent object from setWalk and writes only when the kind
 * or value differs. ensureObjectPath overwrites whatever blocks its path, while requireObjectPath
 * only looks. ensureVanduModelEntry relies on the latter, so it adds a model without ever creating
 * the provider around it.
 */
#include "openclaw/migration_tree.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace vandu::openclaw {

namespace {

using nlohmann::json;

// The parent object of the leaf of `path`, with missing objects made on the way; null when a step
// holds a non-object or the path is empty.
json* setWalk(json& cfg, const base::JsonPath& path) {
  if (path.keys.empty() || !cfg.is_object()) return nullptr;
  json* cur = &cfg;
  for (std::size_t i = 0; i + 1 < path.keys.size(); ++i) {
    const std::string& key = path.keys[i];
    auto it = cur->find(key);
    if (it == cur->end()) {
      cur = &((*cur)[key] = json::object());
    } else if (it->is_object()) {
      cur = &*it;
    } else {
      // Once one object has been made, all later steps are missing too, so this exit can only come
      // before the first insertion and a refused edit leaves the tree untouched.
      return nullptr;
    }
  }
  return cur;
}

bool setLeaf(json& cfg, const base::JsonPath& path, json value, bool (*same)(const json&, const json&)) {
  json* parent = setWalk(cfg, path);
  if (!parent) return false;
  const std::string& leaf = path.keys.back();
  auto it = parent->find(leaf);
  if (it != parent->end() && same(*it, value)) return false;
  (*parent)[leaf] = std::move(value);
  return true;
}

// A whole number within 2^53 is stored as an integer, so it reads and prints like one.
json numberValue(double v) {
  // The tests guard the cast, which is undefined for NaN, infinity or a value outside int64:
  // 200000.0 becomes 200000, 0.5 stays a double.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
    return json(static_cast<std::int64_t>(v));
  }
  return json(v);
}

}  // namespace

bool setNestedString(json& cfg, const base::JsonPath& path, std::string_view value) {
  return setLeaf(cfg, path, json(std::string(value)),
                 [](const json& have, const json& want) { return have.is_string() && have == want; });
}

bool setNestedBool(json& cfg, const base::JsonPath& path, bool value) {
  return setLeaf(cfg, path, json(value),
                 [](const json& have, const json& want) { return have.is_boolean() && have == want; });
}

bool setNestedNumber(json& cfg, const base::JsonPath& path, double value) {
  return setLeaf(cfg, path, numberValue(value), [](const json& have, const json& want) {
    // Compared as doubles, so a stored 5 equals a wanted 5.0 and the difference in notation alone
    // causes no write.
    auto n = base::jsonNumber(&have);
    return n && *n == want.get<double>();
  });
}

json& ensureObjectPath(json& cfg, const base::JsonPath& path, bool& changed) {
  json* cur = &cfg;
  for (const auto& key : path.keys) {
    auto it = cur->find(key);
    if (it == cur->end() || !it->is_object()) {
      (*cur)[key] = json::object();
      // Only ever raised, never cleared, so one flag can collect the outcome of several calls.
      changed = true;
    }
    // Looked up afresh because `it` still points to the end after a missing key was inserted.
    cur = &(*cur)[key];
  }
  return *cur;
}

json* requireObjectPath(json& cfg, const base::JsonPath& path) {
  if (!cfg.is_object()) return nullptr;
  json* cur = &cfg;
  for (const auto& key : path.keys) {
    cur = base::jsonMember(*cur, key);
    if (!cur || !cur->is_object()) return nullptr;
  }
  return cur;
}

bool integerPartIs(const json* v, long long whole) {
  auto n = base::jsonNumber(v);
  // Truncation goes toward zero: 5.9 matches 5, and -0.5 matches 0.
  return n && std::isfinite(*n) && std::trunc(*n) == static_cast<double>(whole);
}

json zeroCost() { return json{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}; }

json virtualModelEntry(std::string_view id, std::string_view name, bool reasoning, bool readsImages, int maxTokens) {
  json input = json::array({"text"});
  if (readsImages) input.push_back("image");
  return json{
      {"id", std::string(id)},
      {"name", std::string(name)},
      {"reasoning", reasoning},
      {"input", std::move(input)},
      {"cost", zeroCost()},
      {"contextWindow", 200000},
      {"maxTokens", maxTokens},
  };
}

bool ensureVanduModelEntry(json& cfg, const json& entry) {
  json* vandu = requireObjectPath(cfg, "models.providers.vandu");
  if (!vandu) return false;
  // The list is edited as a copy, so a duplicate id returns before the tree is touched.
  json models = json::array();
  if (const json* list = base::listAt(*vandu, "models")) models = *list;
  // Throws when the entry has no id or the id is not a string.
  const std::string id = entry.at("id").get<std::string>();
  for (const auto& item : models) {
    if (item.is_object() && base::textAt(item, "id") == id) return false;
  }
  models.push_back(entry);
  (*vandu)["models"] = std::move(models);
  return true;
}

}  // namespace vandu::openclaw
