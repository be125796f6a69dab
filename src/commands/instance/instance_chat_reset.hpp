// `vandu instance chat-reset`: clears the AI's conversation context on an instance (archives the
// session transcripts, empties the session store, restarts the gateway) by one shell script run
// through the service's remote-exec endpoint. The service's stored messages stay untouched.
#pragma once

#include <string>

#include "commands/context.hpp"

namespace vandu::commands {

// The shell script run on the instance (bash). Prints one summary line on success.
const std::string& chatResetScript();

// The whole reset of an instance (already resolved): fetches it, checks that it runs, sends the
// script and prints the outcome (or, under -o json, the JSON result). Returns the JSON result's
// bytes. A script that fails on the instance is reported, not thrown. `approvalID`, when not
// empty, is an approval granted for the exec request: it goes with that request.
std::string runChatReset(const RunContext& ctx, const std::string& instanceID, const std::string& approvalID = "");

}  // namespace vandu::commands
