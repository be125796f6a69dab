// `vandu claude-code` (alias `cc`): installs Claude Code on this machine and runs it in the tmux
// session "cl", driven from a Telegram bot of its own. Every subcommand works locally and has its
// own --json flag; the global -o json does not affect them.
#pragma once

#include <string>

#include "commands/context.hpp"

namespace vandu::commands {

// What the claude-code run functions receive: the streams and clock of the run, the home folder
// and the command's --json switch.
struct ClaudeCodeRun {
  RunContext& ctx;
  std::string home;
  bool json = false;
};

void runClaudeCodeInstall(const ClaudeCodeRun& run, const std::string& skillDir);
void runClaudeCodeStartSession(const ClaudeCodeRun& run);
void runClaudeCodeResetSession(const ClaudeCodeRun& run);
void runClaudeCodeStopSession(const ClaudeCodeRun& run);
void runClaudeCodeSubmitOAuth(const ClaudeCodeRun& run, const std::string& code);
void runClaudeCodeSetToken(const ClaudeCodeRun& run, const std::string& token);
void runClaudeCodePair(const ClaudeCodeRun& run, const std::string& code);
void runClaudeCodeStatus(const ClaudeCodeRun& run);
void runClaudeCodeDoctor(const ClaudeCodeRun& run);

}  // namespace vandu::commands
