// Until the Claude Code set-up is built, no machine counts as a Claude Code box, so the repairs
// that depend on one report nothing and change nothing.
#include "host/claude_code_box.hpp"

namespace vandu::host {

bool isClaudeCodeBox(const std::string&) { return false; }
ClaudeCodeTelegramFix ensureClaudeCodeTelegram(const std::string&) { return {}; }
bool tmuxHasSession(const std::string&) { return false; }
void restartSession(const std::string&, const base::Clock&) {}
bool claudeChannelServerHosted() { return false; }

}  // namespace vandu::host
