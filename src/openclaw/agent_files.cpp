// Lookups and the main-session reset; see agent_files.hpp.
#include "openclaw/agent_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;
using base::trimSpace;

// The first line that starts with the name decides: a forbidden character in its value ends the
// search with an empty result instead of trying a later line. A quoted value therefore counts as
// no token, since the quote is not in the allowed set, and a line beginning with "export " does
// not match at all.
std::string readBotToken(const std::string& home) {
  auto text = base::tryReadFile(home + "/.openclaw/.env");
  if (!text) return {};
  constexpr std::string_view kPrefix = "TELEGRAM_BOT_TOKEN=";
  for (const std::string& raw : base::splitLines(*text)) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view value = line.substr(kPrefix.size());
    for (char c : value) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == ':';
      if (!ok) return {};
    }
    return std::string(value);
  }
  return {};
}

std::string agentSessionsDir(const std::string& home) { return home + "/.openclaw/agents/main/sessions"; }

std::string moveAsideOversized(const std::string& transcript) {
  fs::path file(transcript);
  fs::path dir = file.parent_path() / kOversizedDir;
  base::ensureDir(dir.string(), 0700);
  fs::path target = dir / file.filename();
  std::error_code ec;
  // A rename would silently replace a file already at the target, so a taken name gets the time in
  // seconds as a suffix. Looking at the link itself makes a dangling link count as taken too.
  if (fs::exists(fs::symlink_status(target, ec))) {
    target = dir / fmt::format("{}.{}", file.filename().string(), static_cast<long long>(std::time(nullptr)));
  }
  fs::rename(file, target);  // throws fs::filesystem_error on failure
  return target.string();
}

namespace {

// True when `path` names something inside `dir` (both resolved through their links).
bool liesInside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  // A path that cannot be resolved counts as outside, so the caller leaves the transcript alone.
  if (ec) return false;
  fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  std::string ps = p.string(), ds = d.string();
  // The closing slash keeps out a sibling with the same beginning: /x/sessions-old/a does not
  // start with /x/sessions/.
  if (!ds.ends_with("/")) ds += '/';
  return ps.starts_with(ds);
}

}  // namespace

SessionReset checkAndResetSession(const std::string& home) {
  const std::string dir = agentSessionsDir(home);
  const std::string indexPath = dir + "/sessions.json";
  auto text = base::tryReadFile(indexPath);
  std::optional<nlohmann::json> index = text ? base::tryParseJSON(*text) : std::nullopt;
  if (!index || !index->is_object()) return {"No active session found", false};
  auto entry = index->find("agent:main:main");
  if (entry == index->end() || !entry->is_object()) return {"No active session found", false};
  auto fileIt = entry->find("sessionFile");
  if (fileIt == entry->end() || !fileIt->is_string() || fileIt->get<std::string>().empty()) {
    return {"No main session file", false};
  }
  const std::string transcript = fileIt->get<std::string>();
  struct stat st {};
  if (::stat(transcript.c_str(), &st) != 0) return {"No main session file", false};
  double sizeMB = static_cast<double>(st.st_size) / 1048576.0;
  // The limit itself still passes: 5242880 bytes report "Session size OK (5.0MB)", one byte more
  // goes on to the reset.
  if (st.st_size <= kStuckSessionBytes) return {fmt::format("Session size OK ({:.1f}MB)", sizeMB), false};

  // sessions.json is the agent's own file: the path it names is followed only into the sessions
  // folder, never elsewhere on the machine.
  if (!liesInside(transcript, dir)) {
    return {fmt::format("Main session file {} lies outside {} — left alone", transcript, dir), false};
  }
  try {
    moveAsideOversized(transcript);
  } catch (const std::exception&) {
    // The entry is still removed: the agent starts a fresh session either way.
  }
  // The code is ignored, so a missing or undeletable lock does not stop the reset.
  std::error_code ec;
  fs::remove(transcript + ".lock", ec);
  // Only this entry goes; the other members of the index are written back as they were parsed.
  index->erase("agent:main:main");
  try {
    base::atomicWrite(indexPath, base::toJSONText(*index, {.indent = true}), 0644, {.keepExistingMode = true});
  } catch (const std::exception&) {
  }
  return {fmt::format("Main session was {:.1f}MB — reset to prevent compaction hangs", sizeMB), true};
}

}  // namespace vandu::openclaw
