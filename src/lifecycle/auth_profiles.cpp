/*
 * Updates the credential store by reading, merging and comparing: the parsed document is changed
 * in place, so keys unknown here survive, and is then turned back into text. When that text equals
 * what was read, nothing is written.
 */
#include "lifecycle/auth_profiles.hpp"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace vandu::lifecycle {

namespace {

using nlohmann::json;

json& objectMember(json& doc, const char* key) {
  // Indexing adds a null for a missing key. That null, like a value of another type, becomes an
  // empty object, so the caller can set members through the returned reference, which points into
  // doc.
  json& slot = doc[key];
  if (!slot.is_object()) slot = json::object();
  return slot;
}

}  // namespace

void writeAuthProfiles(const std::string& home, const std::string& apiKey) {
  const std::string dir = home + "/.openclaw/agents/main/agent";
  const std::string path = dir + "/auth-profiles.json";
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception&) {
    // The write below reports a folder that cannot be made.
  }

  const auto current = base::tryReadFile(path);
  json doc;
  if (current) {
    if (auto parsed = base::tryParseJSON(*current); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  // A default json is null, so this covers a missing file and unparsable text as well as a
  // document of another type.
  if (!doc.is_object()) {
    doc = json{{"version", 1}, {"profiles", json::object()}, {"lastGood", json::object()}, {"usageStats", json::object()}};
  }

  json& profiles = objectMember(doc, "profiles");
  profiles["vandu:default"] = json{{"type", "token"}, {"provider", "vandu"}, {"token", apiKey}};
  profiles["openai:vandu-transcription"] = json{{"type", "token"}, {"provider", "openai"}, {"token", apiKey}};
  json& lastGood = objectMember(doc, "lastGood");
  lastGood["vandu"] = "vandu:default";
  lastGood["openai"] = "openai:vandu-transcription";

  std::string bytes;
  try {
    bytes = base::toJSONText(doc, base::JsonStyle{.indent = true});
  } catch (...) {
    wrapError("marshal auth-profiles", std::current_exception());
  }
  // An empty optional never equals a string, so a missing file is always written.
  if (current == bytes) return;
  try {
    // Replaced whole through a temporary file, so OpenClaw never reads half a credential store.
    base::atomicWrite(path, bytes, 0600, {.fsync = false});
  } catch (...) {
    wrapError("write auth-profiles", std::current_exception());
  }
}

}  // namespace vandu::lifecycle
