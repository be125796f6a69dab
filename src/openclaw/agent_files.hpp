// Lookups and a repair on the agent's files under ~/.openclaw, used by the repairs of magic-fix,
// the Caddyfile repair and the chat delivery: the Telegram bot token, and the
// reset of a main chat session whose transcript grew so large that OpenClaw's compaction hangs.
#pragma once

#include <string>

namespace vandu::openclaw {

// TELEGRAM_BOT_TOKEN of ~/.openclaw/.env (the first such line counts); empty when missing or
// when the value holds anything but ASCII letters, digits, "-", "_" and ":".
std::string readBotToken(const std::string& home);

// Transcripts larger than this are stuck (5 MiB; exactly 5 MiB is not).
inline constexpr long long kStuckSessionBytes = 5LL * 1024 * 1024;

// The sessions folder of the main agent and the folder beside the transcripts that oversized
// ones are moved into.
std::string agentSessionsDir(const std::string& home);
inline constexpr const char* kOversizedDir = "oversized";

// Moves a transcript into "<its folder>/oversized/" (made 0700; the same file system, so the move
// is a rename and the chat is kept, not deleted). A name already taken there gets
// ".<unix seconds>" added. Returns the new path; throws when the move fails.
std::string moveAsideOversized(const std::string& transcript);

// Resets the main session ("agent:main:main" of agents/main/sessions/sessions.json) when its
// transcript is larger than 5 MiB: the transcript is moved aside (moveAsideOversized), its
// ".lock" file deleted and the entry removed from sessions.json. Only a transcript inside the
// sessions folder is touched. Returns (message, reset); never fails.
struct SessionReset {
  std::string Message;
  bool Reset = false;
};
SessionReset checkAndResetSession(const std::string& home);

}  // namespace vandu::openclaw
