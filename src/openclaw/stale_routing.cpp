/*
 * Flags instruction lines that pair a stale model id with a routing word. scanStaleRoutingRules
 * builds the list of paths and hands each to scanFileForStaleRouting, which cuts the file into
 * lines and keeps those that pass both extractStaleModels and lineLooksLikeRoutingInstruction.
 * What counts as stale is decided by the patterns and canonical sets of patterns.hpp, so those
 * govern the results as much as the word list here. The functions keep no state between calls.
 */
#include "openclaw/stale_routing.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "openclaw/patterns.hpp"

namespace vandu::openclaw {

VANDU_JSON_CODEC(staleRoutingFinding)

namespace {

// The instruction files, scanned in this order before memory/.
constexpr std::string_view kRoutingRelevantFiles[] = {"AGENTS.md",   "MEMORY.md", "SOUL.md",     "RULES.md",
                                                      "USER.md",     "IDENTITY.md", "STANDARDS.md", "BUILDING.md"};

// Lower-case words that make a line read as a routing instruction ("use " with its blank).
constexpr std::string_view kRoutingSignalWords[] = {
    "sub-agent", "subagent", "sub agent", "sub-agents", "subagents", "sub agents", "spawn", "route",
    "routing",   "dispatch", "use ",      "for cs",     "for css",   "for ui",     "for code", "model:",
    "default",   "primary",  "fallback",  "vision",     "main agent", "main model", "agent model",
    "anthropic/claude"};

constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kExcerptBytes = 220;

std::vector<std::string> memoryFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A workspace without a memory folder simply adds no names.
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    if (!base::toLower(name).ends_with(".md")) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> extractStaleModels(std::string_view line) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Both passes share `seen`, so an id that matches both patterns is listed once. It is the
  // lower-cased form that is looked up in the canonical set, while the spelling from the line is
  // what gets reported.
  auto take = [&](const base::Regex& re, const base::NameSet& canonical) {
    for (std::string& id : re.findAll(line)) {
      std::string lower = base::toLower(id);
      if (canonical.contains(lower) || !seen.insert(lower).second) continue;
      out.push_back(std::move(id));
    }
  };
  take(providerModelPattern(), canonicalProviderModels);
  take(vanduVirtualPattern(), canonicalVanduVirtuals);
  return out;
}

bool lineLooksLikeRoutingInstruction(std::string_view line) {
  std::string lower = base::toLower(line);
  for (std::string_view w : kRoutingSignalWords) {
    // This is a substring test, not a word test: "supervision" matches "vision". The stale id
    // required alongside it keeps ordinary prose out of the findings.
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::vector<staleRoutingFinding> scanFileForStaleRouting(const std::string& path, const std::string& workspaceDir) {
  std::vector<staleRoutingFinding> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string rel = path;
  // The extra one skips the slash: for the workspace "/w", "/w/memory/a.md" becomes "memory/a.md".
  // A path outside the workspace is reported in full.
  if (!workspaceDir.empty() && path.starts_with(workspaceDir + "/")) rel = path.substr(workspaceDir.size() + 1);
  auto consider = [&](std::string& line, std::int64_t n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> models = extractStaleModels(line);
    if (models.empty() || !lineLooksLikeRoutingInstruction(line)) return;
    std::string excerpt(base::trimSpace(line));
    if (excerpt.size() > kExcerptBytes) excerpt = excerpt.substr(0, kExcerptBytes) + "…";
    out.push_back({rel, n, std::move(excerpt), std::move(models)});
  };
  // Read in blocks so that an over-long line never lands in memory whole: a line of 1 MiB or
  // more ends the reading of the file.
  std::string line;
  std::int64_t n = 1;
  char block[65536];
  // The last read usually comes up short and sets the stream's fail state, but gcount still
  // reports its bytes, so the tail is handled before the loop ends.
  while (in) {
    in.read(block, sizeof block);
    std::string_view got(block, static_cast<std::size_t>(in.gcount()));
    while (!got.empty()) {
      std::size_t nl = got.find('\n');
      // `line` carries an unfinished line over from one block to the next. Without a line feed in
      // the block, the whole remainder is appended.
      line.append(got.substr(0, nl));
      if (line.size() >= kMaxLine) return out;
      if (nl == std::string_view::npos) break;
      consider(line, n++);
      line.clear();
      got.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is judged here; `n` already holds its number.
  if (!line.empty()) consider(line, n);
  return out;
}

std::vector<staleRoutingFinding> scanStaleRoutingRules(const std::string& workspaceDir) {
  std::vector<staleRoutingFinding> all;
  if (workspaceDir.empty()) return all;
  auto add = [&](const std::string& path) {
    auto found = scanFileForStaleRouting(path, workspaceDir);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  for (std::string_view name : kRoutingRelevantFiles) add(workspaceDir + "/" + std::string(name));
  const std::string memory = workspaceDir + "/memory";
  for (const std::string& name : memoryFiles(memory)) add(memory + "/" + name);
  // The scan order is not alphabetical: BUILDING.md is read after USER.md but has to be listed
  // before it.
  std::stable_sort(all.begin(), all.end(), [](const staleRoutingFinding& a, const staleRoutingFinding& b) {
    return a.File != b.File ? a.File < b.File : a.Line < b.Line;
  });
  return all;
}

}  // namespace vandu::openclaw
