// Readings of the Claude Code status checks: how full the live session's context window is (from
// its newest transcript), whether the Telegram plugin is enabled, whether Claude Code has kept a
// log for the channel server, and whether the watchdog timer runs.
#include <glob.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "claude_code/claude_code.hpp"
#include "host/systemd.hpp"

namespace vandu::claude_code {

namespace {

// No match and a failed search both give an empty list. The zeroed glob_t lets globfree run on
// either path.
std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The three fields add up to the context size. Output tokens are checked by readUsage but not
// kept.
struct Usage {
  long long input = 0, cacheRead = 0, cacheCreation = 0;
};

// A usage object as the transcript record reads it: integer fields, each may be absent. False
// when the object does not decode (a field that is not an integer).
bool readUsage(const nlohmann::json& v, Usage& u) {
  if (!v.is_object()) return false;
  auto field = [&](const char* key, long long& dst) {
    auto it = v.find(key);
    // An absent or null field leaves the target at its zero default and still counts as decoded.
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    dst = it->get<long long>();
    return true;
  };
  // Read only so that a malformed output_tokens rejects the record like the other fields do.
  long long output = 0;
  return field("input_tokens", u.input) && field("output_tokens", output) &&
         field("cache_read_input_tokens", u.cacheRead) && field("cache_creation_input_tokens", u.cacheCreation);
}

// Only ever clears `ok`, so one flag can collect the outcome of several reads. An absent or null
// member is not an error.
std::string textMember(const nlohmann::json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

}  // namespace

// Matches anywhere in the lowercased name, so "some-model[1M]" gives 1000000 and a name with no
// marker gives 200000.
long long contextLimitForModel(std::string_view model) {
  std::string m = base::toLower(model);
  for (std::string_view marker : {"opus-4-8", "[1m]", "-1m"}) {
    if (m.find(marker) != std::string::npos) return 1000000;
  }
  return 200000;
}

// Builds the text backwards, with a comma before every third digit: 1234567 becomes "765,432,1",
// which reversed is "1,234,567". Negative numbers come back ungrouped.
std::string ccCommaInt(long long n) {
  std::string digits = std::to_string(n);
  if (n < 0) return digits;
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count > 0 && count % 3 == 0) out += ',';
    out += *it;
    ++count;
  }
  return std::string(out.rbegin(), out.rend());
}

// Takes the most recently modified transcript of any project and lets its last valid usage record
// win. `found` is set only when such a record exists.
ContextUsage claudeCodeContextUsage(const std::string& home) {
  ContextUsage result;
  std::string newest;
  struct timespec newestTime{};
  for (const std::string& path : globPaths(home + "/.claude/projects/*/*.jsonl")) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    // Compares seconds, then nanoseconds. On an exact tie the path found first stays.
    if (newest.empty() || t.tv_sec > newestTime.tv_sec ||
        (t.tv_sec == newestTime.tv_sec && t.tv_nsec > newestTime.tv_nsec)) {
      newest = path;
      newestTime = t;
    }
  }
  if (newest.empty()) return result;
  std::ifstream in(newest, std::ios::binary);
  if (!in) return result;

  constexpr size_t kMaxLine = 16 * 1024 * 1024;
  bool haveUsage = false;
  Usage last;
  std::string model;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // a line past the reader's limit ends the reading
    // A cheap text test that spares parsing lines without the key; the parsed tree then decides
    // where the usage really sits.
    if (line.find("\"usage\"") == std::string::npos) continue;
    auto tree = base::tryParseJSON(line);
    if (!tree || !tree->is_object()) continue;
    bool ok = true;
    Usage u;
    bool found = false;
    std::string msgModel;
    if (auto m = tree->find("message"); m != tree->end() && !m->is_null()) {
      // A malformed message drops the whole record, with no fallback to the top-level usage.
      if (!m->is_object()) continue;
      msgModel = textMember(*m, "model", ok);
      if (auto mu = m->find("usage"); mu != m->end() && !mu->is_null()) {
        if (!readUsage(*mu, u)) continue;
        found = true;
      }
    }
    std::string topModel = textMember(*tree, "model", ok);
    if (!ok) continue;
    // The top-level usage counts only when the message carries none.
    if (!found) {
      if (auto tu = tree->find("usage"); tu != tree->end() && !tu->is_null()) {
        if (!readUsage(*tu, u)) continue;
        found = true;
      }
    }
    if (!found) continue;
    haveUsage = true;
    last = u;
    // A record without a model keeps the earlier name, so the model and the token counts may come
    // from different lines.
    if (!msgModel.empty()) model = msgModel;
    else if (!topModel.empty()) model = topModel;
  }
  if (!haveUsage) return result;
  result.found = true;
  result.model = model;
  result.tokens = last.input + last.cacheRead + last.cacheCreation;
  result.limit = contextLimitForModel(model);
  // A count above the looked-up limit shows that the window is larger than the name suggests:
  // 250000 tokens against 200000 raise the limit to 1000000.
  if (result.tokens > result.limit) result.limit = 1000000;
  return result;
}

bool settingsPluginEnabled(const std::string& home) {
  auto raw = base::tryReadFile(home + "/.claude/settings.json");
  if (!raw) return false;
  auto tree = base::tryParseJSON(*raw);
  if (!tree || !tree->is_object()) return false;
  auto plugins = tree->find("enabledPlugins");
  if (plugins == tree->end() || plugins->is_null()) return false;
  if (!plugins->is_object()) return false;
  for (const auto& [name, value] : plugins->items()) {
    if (!value.is_boolean() && !value.is_null()) return false;  // the whole map fails to decode
  }
  auto it = plugins->find(std::string(kTelegramPluginID));
  // Null values pass the loop above but are not booleans, so a null entry reads as disabled here.
  return it != plugins->end() && it->is_boolean() && it->get<bool>();
}

bool mcpTelegramLogPresent(const std::string& home) {
  return !globPaths(home + "/.cache/claude-cli-nodejs/*/mcp-logs-*telegram*").empty();
}

bool watchdogTimerActive() {
  // systemctl exits non-zero for an inactive unit; "|| true" hides that, so the printed word alone
  // decides. The comparison is exact because "inactive" also contains "active".
  auto r = base::runShell(host::systemctlUserShell({"is-active", "cl-watchdog.timer"}) + " 2>/dev/null || true");
  return base::trimSpace(r.output) == "active";
}

}  // namespace vandu::claude_code
