// The log views of an instance: `instance gateway-logs` (OpenClaw's gateway log fetched through
// remote exec and parsed line by line) and `instance logs` (the service's stored phase logs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"

namespace vandu::commands {

// Prints the filtered entries as "time  LEVEL  message" lines, or a notice when none is left.
void renderGatewayLogs(const base::IO& io, std::string_view raw, std::string_view levelFilter,
                       std::string_view grepPattern);

// The remote command that fetches the last `lines` lines of the gateway log (of today's log file,
// or of the user unit's journal).
std::string gatewayLogsCommand(int lines, bool journal);

}  // namespace vandu::commands
