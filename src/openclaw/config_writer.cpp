/*
 * Decides whether openclaw.json needs new content and replaces it under the file's lock. Both
 * entry points create the folder, render a document from the parameters and pass
 * updateOpenclawJson a callback. The callback merges the runtime-owned fields of the current file
 * into the rendered text and compares the two, ignoring keys that only the file has. Equivalent
 * content leaves the file untouched; otherwise a current file that is not a JSON object is first
 * copied aside. One entry point takes finished parameters, the other reads them while the lock is
 * held.
 */
#include "openclaw/config_writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

using nlohmann::json;

// A path names exactly what is carried: for plugins only "entries" comes from the old file, while
// the rest of that object stays as generated.
const std::vector<std::vector<std::string>>& gatewayRuntimeFieldsToPreserve() {
  static const std::vector<std::vector<std::string>> paths = {
      {"meta"},
      {"plugins", "entries"},
      {"discovery", "entries"},
  };
  return paths;
}

// Not symmetric: each generated key must be matched, while extra keys in the existing object are
// ignored at every depth. Existing {"a":1,"b":2} matches generated {"a":1}, but not the other way
// round. Lists need equal length and order, though objects inside them may again have extra keys.
bool jsonSubsetEqual(const json& existing, const json& generated) {
  if (generated.is_object()) {
    if (!existing.is_object()) return false;
    for (const auto& [key, value] : generated.items()) {
      auto it = existing.find(key);
      if (it == existing.end() || !jsonSubsetEqual(*it, value)) return false;
    }
    return true;
  }
  if (generated.is_array()) {
    if (!existing.is_array() || existing.size() != generated.size()) return false;
    for (std::size_t i = 0; i < generated.size(); ++i) {
      if (!jsonSubsetEqual(existing[i], generated[i])) return false;
    }
    return true;
  }
  return base::jsonEqual(existing, generated);
}

bool openclawConfigsEquivalent(std::string_view existing, std::string_view generated) {
  if (existing == generated) return true;
  auto a = base::tryParseJSON(existing);
  auto b = base::tryParseJSON(generated);
  // Text that does not parse counts as different, which leads the caller to replace it; only
  // byte-identical text gets past this without being parsed.
  if (!a || !b) return false;
  return jsonSubsetEqual(*a, *b);
}

void copyPath(const json& source, json& destination, const std::vector<std::string>& path) {
  const json* src = &source;
  json* dst = &destination;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Stops quietly when either side has something other than an object on the way, so a generated
    // scalar or list is never overwritten to make room for the old value.
    if (!src->is_object() || !dst->is_object()) return;
    auto it = src->find(path[i]);
    if (it == src->end()) return;
    // At the last key the old value replaces the generated one as a whole; the two are not merged.
    if (i + 1 == path.size()) {
      (*dst)[path[i]] = *it;
      return;
    }
    if (!dst->contains(path[i])) (*dst)[path[i]] = json::object();
    src = &*it;
    dst = &(*dst)[path[i]];
  }
}

std::string mergeRuntimeExtras(std::string_view existing, std::string_view generated) {
  // Throws when the old text is not JSON; openclawConfigRewrite catches that and goes on with the
  // rendered text.
  json old = base::parseJSON(existing);
  json doc = base::parseJSON(generated);
  for (const auto& path : gatewayRuntimeFieldsToPreserve()) copyPath(old, doc, path);
  return renderOpenclawJson(doc);
}

std::optional<std::string> openclawConfigRewrite(const std::optional<std::string>& current, const std::string& rendered) {
  if (!current) return rendered;
  std::string next = rendered;
  try {
    next = mergeRuntimeExtras(*current, rendered);
  } catch (const Error&) {
    // The old file is not JSON: nothing of it is carried.
  }
  // The comparison uses the merged text, so preserved runtime fields cause no rewrite by
  // themselves. Other extra keys in the file do not cause one either, but they are dropped once a
  // real difference does.
  if (openclawConfigsEquivalent(*current, next)) return std::nullopt;
  return next;
}

namespace {

// A file that is there but not a JSON object (JSON5, cut short, null, a list) carries nothing into
// the new document: a copy "<path>.backup.<unix seconds>" (0600, the repairs' naming) is kept
// before it is replaced, so what it held can still be recovered by hand.
void keepUnparseable(const std::string& path, const std::optional<std::string>& current, std::string* backupMade) {
  if (!current) return;
  if (auto tree = base::tryParseJSON(*current); tree && tree->is_object()) return;
  const std::string copy = fmt::format("{}.backup.{}", path, static_cast<long long>(std::time(nullptr)));
  try {
    base::atomicWrite(copy, *current, 0600, {.keepExistingMode = false});
  } catch (...) {
    // A failed copy must throw: this runs inside the edit callback, so the exception ends the
    // cycle before the only copy of the old content is replaced.
    wrapError("keep a copy of the unparseable openclaw.json", std::current_exception());
  }
  if (backupMade) *backupMade = copy;
}

std::string renderFrom(const OpenclawConfigParams& params) {
  try {
    return GenerateOpenclawConfig(params);
  } catch (...) {
    wrapError("generate config", std::current_exception());
  }
}

void makeOpenclawDir(const std::string& home) {
  try {
    base::ensureDir(openclawDir(home), 0755);
  } catch (...) {
    wrapError("create directory", std::current_exception());
  }
}

}  // namespace

bool WriteOpenclawConfigIfChanged(const std::string& home, const OpenclawConfigParams& params, std::string* backupMade) {
  // Has to come before the update, because the lock's side file lies in this folder too.
  makeOpenclawDir(home);
  const std::string rendered = renderFrom(params);
  const std::string path = openclawJsonPath(home);
  return updateOpenclawJson(path, [&](const std::optional<std::string>& current) {
    auto next = openclawConfigRewrite(current, rendered);
    // Runs only when the file is about to be replaced; in all other cases `backupMade` keeps the
    // value the caller gave it.
    if (next) keepUnparseable(path, current, backupMade);
    return next;
  });
}

bool RegenerateOpenclawConfig(const std::string& home, const std::function<void(OpenclawConfigParams&)>& adjust,
                              std::string* backupMade) {
  makeOpenclawDir(home);
  const std::string path = openclawJsonPath(home);
  return updateOpenclawJson(path, [&](const std::optional<std::string>& current) {
    // The inputs are read under the file's lock, so a change that takes the lock (a claim with a
    // new gateway token) is either wholly before this run or wholly after it.
    OpenclawConfigParams params = ReadOpenclawConfigParams(home);
    // The adjustment works on the parameters just read under the lock and comes before rendering,
    // so its changes reach the file in the same cycle. An empty function is skipped, and an
    // exception from it ends the cycle without writing.
    if (adjust) adjust(params);
    auto next = openclawConfigRewrite(current, renderFrom(params));
    if (next) keepUnparseable(path, current, backupMade);
    return next;
  });
}

}  // namespace vandu::openclaw
