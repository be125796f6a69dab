// Claude Code on this machine: the files the set-up lays down and keeps current, the trust flag
// in ~/.claude.json, the Telegram channel's bot tokens, pairing and self-heal, the tmux session
// "cl" and its first-run screens, and the readings of the status checks. Nothing here prints:
// notes and warnings go back to the caller (or to a function it passes).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "claude_code/claude_code_box.hpp"
#include "host/warnings.hpp"

namespace vandu::claude_code {

// ---- Files and shared routines -------------------------------------------------------------------

// The launcher scripts copied into ~/.local/bin and kept current, in order.
const std::vector<std::string>& clBundledBins();
// The hook files laid down in ~/.local/share/vandu-claude-code/hooks, in order.
const std::vector<std::string>& clHookFiles();

inline constexpr std::string_view kTelegramPluginID = "telegram@claude-plugins-official";
inline constexpr std::string_view kClSession = "cl";
inline constexpr std::string_view kStagedClaudeMD = "/tmp/vandu-claude-code-CLAUDE.md.new";

// The trimmed output, cut to its first 300 bytes followed by "…" when longer.
std::string outputExcerpt(std::string_view output);

// Reads `src` whole, writes `dst` (created with `mode`) and sets the mode explicitly.
void ccCopyFile(const std::string& src, const std::string& dst, unsigned mode);

// The first executable of ~/.npm-global/bin/claude, ~/.local/bin/claude, /usr/local/bin/claude,
// else `claude` on PATH; empty when none.
std::string resolveClaudeBin(const std::string& home);

// Lays down the skill's files (launcher scripts, hooks, watchdog units, CLAUDE.md) from
// `filesDir` under `home`. `warnFn` gets the warning about a differing CLAUDE.md.
void dropBundledFiles(const std::string& filesDir, const std::string& home, const host::WarnFunc& warnFn);

// The built-in copy of a file of the skill's files/ folder.
std::string embeddedSkillFile(const std::string& name);

// Restores ~/.config/systemd/user/cl-watchdog.service from the built-in text when it differs and
// enables the timer; true when the unit was rewritten.
bool ensureWatchdogUnitCurrent(const std::string& home);

// The launcher scripts in ~/.local/bin whose bytes differ from the built-in copies.
std::vector<std::string> driftedBundledScripts(const std::string& home);

struct ScriptsRefresh {
  std::vector<std::string> refreshed;
  std::vector<std::string> failures;  // "<name>: <error>"
};
ScriptsRefresh ensureBundledScriptsCurrent(const std::string& home);

// Sets projects[home].hasTrustDialogAccepted = true in ~/.claude.json. A file that is not a JSON
// object is kept as ~/.claude.json.bak and replaced by a fresh object with the flag.
void setTrustFlag(const std::string& home);

// ---- Telegram channel: tokens, pairing, heal -------------------------------------------------------

// VANDU_TELEGRAM_API_BASE when set, else the public Telegram Bot API origin.
std::string telegramAPIBase();

std::string clAccessJSONPath(const std::string& home);
std::string clEnvPath(const std::string& home);

// An unexpired pending pairing code of access.json; `count` (when given) gets how many there are.
std::string pendingPairingCode(const std::string& accessPath, long long nowMillis, int* count = nullptr);
std::string pairedUser(const std::string& accessPath);
std::string readClBotToken(const std::string& home);
std::string readGatewayBotToken(const std::string& home);
bool gatewayTokenCollision(const std::string& home);
// The bot's user name; throws vandu::Error on a failed request or a refused token. The token
// never appears in an error text.
std::string telegramGetMe(const std::string& token);

bool ensureTelegramPluginEnabled(const std::string& home);
bool ensureNoLegacyTelegramService(const std::string& home);
bool ensureAccessJSONSchema(const std::string& home);

// The heal of the maintenance run; its lines go to `log`.
void healClaudeCodeTelegram(const std::function<void(const std::string&)>& log, const base::Clock& clock);

std::vector<int> pgrepPids(const std::string& pattern);
int readPPID(int pid);
// The process tree test behind claudeChannelServerHosted: does a `bun server.ts` process descend
// (within 12 steps) from a `claude --channels` process?
bool serverHostedBy(const std::vector<int>& claudePids, const std::vector<int>& serverPids,
                    const std::function<int(int)>& parentOf);

// ---- The tmux session "cl" -----------------------------------------------------------------------

// The shell command the session runs.
extern const char* const kClLaunchText;

bool claudeCodeLoggedIn(const std::string& home);

void runTmux(const std::vector<std::string>& args);
// Combined output; throws vandu::Error when tmux fails.
std::string runTmuxOut(const std::vector<std::string>& args);
void tmuxSendKey(const std::string& key);
void tmuxSendLine(const std::string& text);
void tmuxSetBuffer(const std::string& text);
// `tmux new-session -d -s cl -c <home> <launch text>`; throws on failure.
void launchSession(const std::string& home);

// Answers the first-run screens for up to 60 seconds: "ready", "oauth" or "".
std::string walkToReady(const base::Clock& clock);
std::string captureOAuthURL(const base::Clock& clock);
std::string dewrapURL(std::string_view screen);
bool isURLChars(std::string_view text);

bool waitPluginAlive(std::chrono::milliseconds limit, const base::Clock& clock);
// "skipped", "ok", "recovered" or "dead".
std::string ensurePluginReady(const std::string& home, std::chrono::milliseconds firstLimit, const base::Clock& clock);

// ---- Status readings --------------------------------------------------------------------------------

struct ContextUsage {
  long long tokens = 0;
  long long limit = 0;
  std::string model;
  bool found = false;
};
ContextUsage claudeCodeContextUsage(const std::string& home);
long long contextLimitForModel(std::string_view model);
std::string ccCommaInt(long long n);
bool settingsPluginEnabled(const std::string& home);
bool mcpTelegramLogPresent(const std::string& home);
// `systemctl --user is-active cl-watchdog.timer` says "active".
bool watchdogTimerActive();

}  // namespace vandu::claude_code
