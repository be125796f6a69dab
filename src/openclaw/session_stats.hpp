// How much the customer talks to the agent and which chat channels it serves, read from
// OpenClaw's session transcripts and configuration for the metrics push. Messages that OpenClaw
// or its scheduler put into a session in the user's role (heartbeats, scheduled jobs, compaction
// and start-up prompts) are not user messages. Nothing here prints or fails: unreadable files and
// lines are passed over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.hpp"

namespace vandu::openclaw {

// Genuine user messages since 00:00 UTC today and within the last 7 days, and the number of
// session files (~/.openclaw/sessions/*.jsonl, then ~/.openclaw/agents/main/sessions/*.jsonl).
struct ConversationStats {
  long long Today = 0;
  long long Week = 0;
  long long Sessions = 0;
};
ConversationStats collectConversationStats(const std::string& home, const base::Time& now = base::now());

// The time of the last genuine user message as written in its line (or the last activity when
// the line has none), the last activity (newest change of a session file, RFC 3339 UTC) and the
// connected channels of openclaw.json (sorted). Empty texts when unknown.
struct GatewayActivity {
  std::string LastUserMsg;
  std::string LastGatewayMsg;
  std::vector<std::string> Channels;
};
GatewayActivity collectGatewayActivity(const std::string& home);

// The time of a session line: the first of `timestamp` and `created_at` that is a non-empty
// RFC 3339 text; nothing otherwise.
std::optional<base::Time> parseEntryTimestamp(const nlohmann::json& entry);

// The content of a session line: a text, or the first text part of a list of parts.
std::string extractUserContent(const nlohmann::json& entry);

// True when the content is a heartbeat, scheduled-job, compaction or start-up prompt.
bool isSystemGeneratedMessage(const std::string& content);

}  // namespace vandu::openclaw
