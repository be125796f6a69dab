#include "openclaw/config_writer.hpp"

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

using nlohmann::json;

const std::vector<std::vector<std::string>>& gatewayRuntimeFieldsToPreserve() {
  static const std::vector<std::vector<std::string>> paths = {
      {"meta"},
      {"plugins", "entries"},
      {"discovery", "entries"},
  };
  return paths;
}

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
  if (!a || !b) return false;
  return jsonSubsetEqual(*a, *b);
}

void copyPath(const json& source, json& destination, const std::vector<std::string>& path) {
  const json* src = &source;
  json* dst = &destination;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!src->is_object() || !dst->is_object()) return;
    auto it = src->find(path[i]);
    if (it == src->end()) return;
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
  if (openclawConfigsEquivalent(*current, next)) return std::nullopt;
  return next;
}

bool WriteOpenclawConfigIfChanged(const std::string& home, const OpenclawConfigParams& params) {
  try {
    base::ensureDir(openclawDir(home), 0755);
  } catch (...) {
    wrapError("create directory", std::current_exception());
  }
  std::string rendered;
  try {
    rendered = GenerateOpenclawConfig(params);
  } catch (...) {
    wrapError("generate config", std::current_exception());
  }
  return updateOpenclawJson(openclawJsonPath(home), [&](const std::optional<std::string>& current) {
    return openclawConfigRewrite(current, rendered);
  });
}

}  // namespace vandu::openclaw
