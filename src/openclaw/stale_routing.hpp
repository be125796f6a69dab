// Workspace instructions that route work to a model the instance cannot dispatch: lines of the
// agent's instruction files that name a provider model id or a retired virtual model id next to
// a routing word ("use ", "sub-agent", "fallback" …). Such a rule silently does nothing while the
// agent believes it is followed. The scan only reads files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::openclaw {

// One flagged line.
struct staleRoutingFinding {
  std::string File{};     // relative to the workspace folder ("AGENTS.md", "memory/notes.md")
  std::int64_t Line = 0;  // counted from 1
  std::string Excerpt{};  // the trimmed line; over 220 bytes: its first 220 bytes and "…"
  std::vector<std::string> ModelsReferenced{};  // stale ids as spelt in the line
};
VANDU_JSON_RECORD(staleRoutingFinding, field(&staleRoutingFinding::File, "file"),
                  field(&staleRoutingFinding::Line, "line"), field(&staleRoutingFinding::Excerpt, "excerpt"),
                  field(&staleRoutingFinding::ModelsReferenced, "models_referenced"))

// The stale model ids of one line, each once (compared in lower case, first spelling kept):
// provider ids that are not canonical, then virtual ids that are not current.
std::vector<std::string> extractStaleModels(std::string_view line);

// True when the lower-cased line holds one of the routing signal words.
bool lineLooksLikeRoutingInstruction(std::string_view line);

// The findings of one file; none when it cannot be opened. Reading stops at a line of 1 MiB or
// more, keeping what was found before it.
std::vector<staleRoutingFinding> scanFileForStaleRouting(const std::string& path, const std::string& workspaceDir);

// The fixed instruction files of the workspace, then memory/*.md (any case, sorted by name);
// findings sorted by file (byte order), then line. Empty for an empty folder name.
std::vector<staleRoutingFinding> scanStaleRoutingRules(const std::string& workspaceDir);

}  // namespace vandu::openclaw
