/*
 * Turns raw log text into filtered entries. parseGatewayLogLines splits and trims the text, has
 * each non-empty line parsed on its own, then applies the level and text filters to the result. A
 * line that is not a JSON object still becomes an entry, so parsing drops nothing; only the
 * filters do.
 */
#include "openclaw/gateway_log.hpp"

#include <initializer_list>
#include <optional>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace vandu::openclaw {

// Codec of the record declared in gateway_log.hpp (entries are printed as JSON by the log view).
VANDU_JSON_CODEC(GatewayLogEntry)

namespace {

// The first of `keys` whose member is a string (or, with allowNumber, a number).
const nlohmann::json* firstMember(const nlohmann::json& obj,
                                  std::initializer_list<const char*> keys, bool allowNumber) {
  // The order of the keys is their priority, and a member of the wrong type does not end the
  // search: a numeric "time" beside a textual "timestamp" yields the latter.
  for (const char* key : keys) {
    const nlohmann::json* v = base::jsonMember(obj, key);
    if (v && (v->is_string() || (allowNumber && base::jsonNumber(v)))) return v;
  }
  return nullptr;
}

}  // namespace

GatewayLogEntry parseGatewayLogLine(std::string_view line) {
  GatewayLogEntry entry;
  std::optional<nlohmann::json> obj = base::tryParseJSON(line);
  if (!obj || !obj->is_object()) {
    entry.Message = std::string(line);
    entry.Raw = std::string(line);
    return entry;
  }
  entry.Raw = std::string(line);

  if (const nlohmann::json* t = firstMember(*obj, {"time", "timestamp", "t"}, false)) {
    std::string ts = t->get<std::string>();
    // A value without "T" is kept whole, and the cut at the dot removes the fraction together with
    // the zone after it.
    if (std::size_t tpos = ts.find('T'); tpos != std::string::npos) {
      ts = ts.substr(tpos + 1);
      if (std::size_t dot = ts.find('.'); dot != std::string::npos) ts = ts.substr(0, dot);
    }
    entry.Timestamp = ts;
  }

  if (const nlohmann::json* lv = firstMember(*obj, {"level", "lvl", "severity"}, true)) {
    if (auto text = base::jsonText(lv)) {
      entry.Level = base::toUpper(*text);
    } else {
      double n = base::jsonNumber(lv).value_or(0);
      // The highest threshold is tested first: 45 fails 50, passes 40 and gives WARN.
      entry.Level = n >= 50 ? "ERROR" : n >= 40 ? "WARN" : n >= 30 ? "INFO" : "DEBUG";
    }
  }

  const nlohmann::json* msg = firstMember(*obj, {"msg", "message", "m"}, false);
  entry.Message = msg ? msg->get<std::string>() : std::string();
  if (entry.Message.empty()) entry.Message = std::string(line);
  return entry;
}

std::vector<GatewayLogEntry> parseGatewayLogLines(std::string_view raw, std::string_view levelFilter,
                                                  std::string_view grepPattern) {
  std::vector<GatewayLogEntry> entries;
  const std::string level = base::toLower(levelFilter);
  const std::string pattern = base::toLower(grepPattern);
  for (const std::string& rawLine : base::splitLines(raw)) {
    std::string_view line = base::trimSpace(rawLine);
    if (line.empty()) continue;
    GatewayLogEntry e = parseGatewayLogLine(line);
    if (!level.empty() && base::toLower(e.Level) != level) continue;
    // Both texts are searched because the raw line holds JSON escapes: a message with quotation
    // marks matches only in its decoded form.
    if (!pattern.empty() && base::toLower(e.Message).find(pattern) == std::string::npos &&
        base::toLower(e.Raw).find(pattern) == std::string::npos) {
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace vandu::openclaw
