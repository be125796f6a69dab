// Session activity statistics; see session_stats.hpp.
#include "openclaw/session_stats.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;

namespace {

// Session files: each folder's *.jsonl names in lexical order, the older layout's folder first.
std::vector<std::string> sessionFiles(const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& dir : {home + "/.openclaw/sessions", home + "/.openclaw/agents/main/sessions"}) {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist yields an empty iteration instead of an
    // exception, so an instance with just one of the two layouts works.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      // The suffix alone is six characters long, so a file called just ".jsonl" is left out.
      if (name.size() > 6 && name.ends_with(".jsonl")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.push_back(dir + "/" + n);
  }
  return out;
}

std::optional<base::Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  base::Time t;
  t.unixSeconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return t;
}

// The lines of a file's trimmed text.
std::vector<std::string_view> fileLines(const std::string& text) {
  // The views point into `text`, which must outlive them. Empty text gives one empty line, which
  // parseLine then drops.
  std::vector<std::string_view> lines;
  std::string_view rest = base::trimSpace(text);
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// The role inside `message` wins; when it is missing, empty or not a text, the role at the top
// level is used. `entry` must be an object, which parseLine guarantees.
std::string roleOf(const nlohmann::json& entry) {
  auto msg = entry.find("message");
  if (msg != entry.end() && msg->is_object()) {
    auto role = msg->find("role");
    if (role != msg->end() && role->is_string() && !role->get<std::string>().empty()) return role->get<std::string>();
  }
  auto role = entry.find("role");
  return role != entry.end() && role->is_string() ? role->get<std::string>() : std::string();
}

bool isGenuineUserMessage(const nlohmann::json& entry) {
  return roleOf(entry) == "user" && !isSystemGeneratedMessage(extractUserContent(entry));
}

// Blank lines, broken JSON and values other than objects all give nothing, so callers can look up
// keys without checking the type again.
std::optional<nlohmann::json> parseLine(std::string_view line) {
  if (base::trimSpace(line).empty()) return std::nullopt;
  auto j = base::tryParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::string nonEmptyString(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<base::Time> parseEntryTimestamp(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"timestamp", "created_at"}) {
    std::string text = nonEmptyString(entry, key);
    if (text.empty()) continue;
    // A text that does not parse is no final answer: the loop goes on to `created_at`.
    if (auto t = base::tryParseRFC3339(text)) return t;
  }
  return std::nullopt;
}

std::string extractUserContent(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  const nlohmann::json* content = nullptr;
  auto msg = entry.find("message");
  if (msg != entry.end() && msg->is_object()) {
    auto c = msg->find("content");
    // A null content inside `message` falls through to the top-level one, whereas an empty text
    // there is taken as the answer.
    if (c != msg->end() && !c->is_null()) content = &*c;
  }
  if (!content) {
    auto c = entry.find("content");
    if (c != entry.end()) content = &*c;
  }
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    // Only the first usable text part counts: an image part followed by the texts "hi" and "there"
    // gives "hi".
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      auto text = part.find("text");
      if (type != part.end() && type->is_string() && *type == "text" && text != part.end() && text->is_string()) {
        return text->get<std::string>();
      }
    }
  }
  return {};
}

bool isSystemGeneratedMessage(const std::string& content) {
  // A message without text, such as one holding only an image, is therefore counted as the user's
  // own.
  if (content.empty()) return false;
  static constexpr const char* kMarkers[] = {"heartbeat_ok",
                                             "heartbeat_check",
                                             "read heartbeat.md",
                                             "post-compaction audit",
                                             "post-compaction context refresh",
                                             "auto-compaction complete",
                                             "execute your session startup sequence"};
  // The markers are written in lower case and found anywhere in the lowered text. The "[cron:"
  // test below looks at the original text and only at its start.
  std::string lower = base::toLower(content);
  for (const char* m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return content.starts_with("[cron:");
}

ConversationStats collectConversationStats(const std::string& home, const base::Time& now) {
  ConversationStats stats;
  std::vector<std::string> files = sessionFiles(home);
  stats.Sessions = static_cast<long long>(files.size());
  if (files.empty()) return stats;
  base::Time utc = base::inUTC(now);
  // The double remainder keeps the offset into the day non-negative for times before 1970 as well.
  // For 1700000000 the offset is 80000, so the day starts at 1699920000; for -1 it is 86399,
  // giving -86400.
  base::Time today{utc.unixSeconds - (((utc.unixSeconds % 86400) + 86400) % 86400), 0, 0};
  base::Time weekStart = base::add(utc, -std::chrono::hours(24 * 7));
  for (const std::string& path : files) {
    auto mod = modTime(path);
    // A file unchanged for a week is skipped unread, on the premise that its lines are no newer
    // than its last change. It still counts in Sessions, which was set from the full list.
    if (!mod || *mod < weekStart) continue;
    auto text = base::tryReadFile(path);
    if (!text) continue;
    for (std::string_view line : fileLines(*text)) {
      auto entry = parseLine(line);
      if (!entry || !isGenuineUserMessage(*entry)) continue;
      auto t = parseEntryTimestamp(*entry);
      if (!t) continue;
      // The counters overlap: midnight today is always later than the start of the week, so a
      // message of today raises both.
      if (*t > weekStart) ++stats.Week;
      if (*t > today) ++stats.Today;
    }
  }
  return stats;
}

GatewayActivity collectGatewayActivity(const std::string& home) {
  GatewayActivity activity;
  struct Seen {
    std::string path;
    base::Time mod;
  };
  std::vector<Seen> seen;
  for (const std::string& path : sessionFiles(home)) {
    if (auto mod = modTime(path)) seen.push_back({path, *mod});
  }
  if (!seen.empty()) {
    // Newest first; files with the same time keep the order sessionFiles gave them.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.mod > b.mod; });
    base::Time newest = base::inUTC(seen.front().mod);
    newest.nanos = 0;
    activity.LastGatewayMsg = base::formatRFC3339(newest);
    bool found = false;
    // The search is bounded to the five newest files and the last 500 lines of each, blank and
    // unreadable lines included. If it finds nothing, LastUserMsg stays empty. Files are taken in
    // order of change time, so the first hit ends the search without comparing message times
    // across files.
    for (std::size_t i = 0; i < seen.size() && i < 5 && !found; ++i) {
      auto text = base::tryReadFile(seen[i].path);
      if (!text) continue;
      auto lines = fileLines(*text);
      std::size_t visited = 0;
      for (auto it = lines.rbegin(); it != lines.rend() && visited < 500; ++it, ++visited) {
        auto entry = parseLine(*it);
        if (!entry || !isGenuineUserMessage(*entry)) continue;
        // The text is passed on as written, without the parsing that collectConversationStats
        // demands, so even an unusual format is reported.
        std::string when = nonEmptyString(*entry, "timestamp");
        if (when.empty()) when = nonEmptyString(*entry, "created_at");
        activity.LastUserMsg = when.empty() ? activity.LastGatewayMsg : when;
        found = true;
        break;
      }
    }
  }

  // The channels, whatever the transcripts hold.
  if (auto config = tryReadOpenclawJson(home)) {
    std::set<std::string> names;
    auto channels = config->find("channels");
    if (channels != config->end() && channels->is_object()) {
      for (const auto& [name, value] : channels->items()) {
        if (name == "defaults") continue;
        if (value.is_object()) {
          // Only an explicit boolean false switches a channel off. With {"a": {"enabled": false},
          // "b": {}} just "b" is listed.
          auto enabled = value.find("enabled");
          if (enabled != value.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
        }
        names.insert(name);
      }
    }
    // Single names at the top level are added to the same set, which removes duplicates and
    // supplies the sorted order.
    for (const char* key : {"channel", "provider"}) {
      std::string v = nonEmptyString(*config, key);
      if (!v.empty()) names.insert(v);
    }
    activity.Channels.assign(names.begin(), names.end());
  }
  return activity;
}

}  // namespace vandu::openclaw
