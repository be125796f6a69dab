/*
 * Holds single settings of a JSON configuration file at fixed values. Both public functions hand a
 * path, a leaf and the wanted value to one helper, whose callback runs inside updateOpenclawJson
 * and returns either the re-encoded tree or nothing. Errors leave with a prefix that tells
 * reading, parsing and writing apart.
 */
#include "openclaw/forced_settings.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/migration_tree.hpp"

namespace vandu::openclaw {

using nlohmann::json;

namespace {

// Sets `leaf` of the object at `path` to `value` unless it already holds exactly that (same kind,
// same value), through the one writer of openclaw.json.
bool forceValue(const std::string& configPath, const base::JsonPath& path, const std::string& leaf,
                const json& value) {
  bool changed = false;
  bool readFailed = false;
  try {
    changed = updateOpenclawJson(configPath, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      if (!current) {
        // The flag outlives the callback, so the catch below can report a read error although it
        // surfaced through the writer.
        readFailed = true;
        base::readFile(configPath);  // throws the reason the file cannot be read
        throw Error("open " + configPath + ": cannot be read");
      }
      json tree = parseOpenclawJsonObject(*current, "config");
      bool made = false;
      json& parent = ensureObjectPath(tree, path, made);
      auto it = parent.find(leaf);
      // The kinds are compared too, because nlohmann treats 1 and 1.0 as equal.
      if (it != parent.end() && it->type() == value.type() && *it == value) return std::nullopt;
      parent[leaf] = value;
      return base::toJSONText(tree, base::JsonStyle{.indent = true});
    });
  } catch (const Error& e) {
    if (readFailed) wrapError("read config", std::current_exception());
    const std::string text = e.what();
    // The message already names its stage; wrapping it again would present a parse error as a
    // write error.
    if (text.rfind("parse config: ", 0) == 0) throw;
    wrapError("write config", std::current_exception());
  }
  return changed;
}

}  // namespace

bool forceTtsAutoOff(const std::string& configPath) {
  return forceValue(configPath, base::JsonPath{"messages", "tts"}, "auto", json("off"));
}

bool forceHeartbeatLightContextTrue(const std::string& configPath) {
  return forceValue(configPath, base::JsonPath{"agents", "defaults", "heartbeat"}, "lightContext", json(true));
}

}  // namespace vandu::openclaw
