// The web-chat installation (`setup chat`) with what it is run with, for callers and tests that
// give their own home folder, event-log folder and clock; and the step printer that the Telegram
// channel set-up shares.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "caddy/caddy.hpp"
#include "chat/web_chat_install.hpp"

namespace vandu::commands {

struct RunContext;

// The outcome of one run (chat/web_chat_install).
using chat::chatSetupResult;

struct SetupChatEnv {
  std::string home;
  std::string eventLogDir = "/tmp/openclaw";
  base::Clock clock = base::Clock::real();
};

// The ten steps; throws the run's error (an aborting step's, or "setup completed with errors").
void runSetupChatIn(const RunContext& ctx, const SetupChatEnv& env);

// The outcome half of a step line: "ok"/"fixed" → Success(detail), "skip" → "skipped — <detail>"
// on standard output, "error" → Error(detail); anything else prints nothing.
void printStepStatus(const std::string& name, const std::string& status, const std::string& detail);

// The run's last lines: the success line, or the failure line and the help lines.
void printResult(const chatSetupResult& result);

}  // namespace vandu::commands
