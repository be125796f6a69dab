// Forced values of openclaw.json; see config_repairs.hpp.
#include "openclaw/config_repairs.hpp"

#include <initializer_list>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

namespace {

using nlohmann::json;

// Sets the member at the end of `path` to `value` unless it already equals it (same kind and
// value), making every member on the way an object. Returns whether the file changed.
bool forceValue(const std::string& configPath, std::initializer_list<const char*> path, const json& value) {
  bool readOrEncodeFailed = false;
  auto edit = [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    readOrEncodeFailed = true;
    if (!current) {
      try {
        base::readFile(configPath);
      } catch (...) {
        wrapError("read config", std::current_exception());
      }
    }
    json tree;
    try {
      tree = base::parseJSON(current.value_or(""));
    } catch (...) {
      wrapError("parse config", std::current_exception());
    }
    if (!tree.is_object()) throw Error("parse config: not a JSON object");
    json* node = &tree;
    auto last = path.end() - 1;
    for (auto it = path.begin(); it != last; ++it) {
      json& child = (*node)[*it];
      if (!child.is_object()) child = json::object();
      node = &child;
    }
    json& target = (*node)[*last];
    if (target.type() == value.type() && target == value) {
      readOrEncodeFailed = false;
      return std::nullopt;
    }
    target = value;
    std::string bytes;
    try {
      bytes = renderOpenclawJson(tree);
    } catch (...) {
      wrapError("marshal config", std::current_exception());
    }
    readOrEncodeFailed = false;
    return bytes;
  };
  try {
    return updateOpenclawJson(configPath, edit);
  } catch (...) {
    if (readOrEncodeFailed) throw;
    wrapError("write config", std::current_exception());
  }
}

}  // namespace

bool forceTtsAutoOff(const std::string& configPath) {
  return forceValue(configPath, {"messages", "tts", "auto"}, "off");
}

bool forceHeartbeatLightContextTrue(const std::string& configPath) {
  return forceValue(configPath, {"agents", "defaults", "heartbeat", "lightContext"}, true);
}

}  // namespace vandu::openclaw
