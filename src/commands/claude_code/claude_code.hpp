// `vandu claude-code` (alias `cc`): installs Claude Code on this machine and runs it in the tmux
// session "cl", driven from a Telegram bot of its own. Every subcommand works locally and has its
// own --json flag; the global -o json does not affect them.
#pragma once

#include <string>
#include <vector>

#include "commands/context.hpp"

namespace vandu::commands {

// The run functions read the streams, clock and home folder of their context; its `json` is the
// subcommand's own --json switch.

// The items of `v` with `sep` between them.
std::string joinWith(const std::vector<std::string>& v, const char* sep);

void runClaudeCodeInstall(const RunContext& ctx, const std::string& skillDir);
void runClaudeCodeStartSession(const RunContext& ctx);
void runClaudeCodeResetSession(const RunContext& ctx);
void runClaudeCodeStopSession(const RunContext& ctx);
void runClaudeCodeSubmitOAuth(const RunContext& ctx, const std::string& code);
void runClaudeCodeSetToken(const RunContext& ctx, const std::string& token);
void runClaudeCodePair(const RunContext& ctx, const std::string& code);
void runClaudeCodeStatus(const RunContext& ctx);
void runClaudeCodeDoctor(const RunContext& ctx);

}  // namespace vandu::commands
