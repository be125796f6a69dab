// The web-chat installation (`setup chat`) for callers and tests that give their own run context
// (home folder, clock, IO) and event-log folder; and the step printer that the Telegram channel
// set-up shares.
#pragma once

#include <string>
#include <vector>

#include "base/io.hpp"
#include "caddy/caddy.hpp"
#include "chat/web_chat_install.hpp"

namespace vandu::commands {

struct RunContext;

// The outcome of one run (chat/web_chat_install).
using chat::chatSetupResult;

// The ten steps in ctx.home, printed on ctx.io, waiting on ctx.clock, with the set-up events
// logged in `eventLogDir`. Throws "get home dir: $HOME is not defined" before any step when the
// context has no home, else the run's error (an aborting step's, or "setup completed with
// errors").
void runSetupChatIn(const RunContext& ctx, const std::string& eventLogDir = "/tmp/openclaw");

// The outcome half of a step line: "ok"/"fixed" → Success(detail), "skip" → "skipped — <detail>"
// on standard output, "error" → Error(detail); anything else prints nothing.
void printStepStatus(const base::IO& io, const std::string& name, const std::string& status,
                     const std::string& detail);

// The run's last lines: the success line, or the failure line and the help lines.
void printResult(const base::IO& io, const chatSetupResult& result);

}  // namespace vandu::commands
