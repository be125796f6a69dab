// What the host's repairs need to know of a Claude Code set-up on this machine: whether there is
// one, its Telegram channel's configuration, and its tmux session "cl".
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"

namespace vandu::claude_code {

// True when a Claude Code executable is found (~/.npm-global/bin, ~/.local/bin, /usr/local/bin,
// then PATH) and its watchdog unit or its Telegram channel's .env exists.
bool isClaudeCodeBox(const std::string& home);

struct ClaudeCodeTelegramFix {
  bool changed = false;
  std::vector<std::string> notes;   // one text per change
  std::vector<std::string> errors;  // one text per failure, prefixed by the step that failed
};

// Brings Claude Code's Telegram channel set-up into the expected form.
ClaudeCodeTelegramFix ensureClaudeCodeTelegram(const std::string& home);

// `tmux has-session -t <name>` exits with status 0.
bool tmuxHasSession(const std::string& name);

// Restarts the Claude Code tmux session "cl" and answers its first-run screens (waits on clock).
void restartSession(const std::string& home, const base::Clock& clock);

// True when the Telegram channel's bot server runs under a `claude --channels` process.
bool claudeChannelServerHosted();

}  // namespace vandu::claude_code
