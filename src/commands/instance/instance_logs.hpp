// The log views of an instance: `instance gateway-logs` (OpenClaw's gateway log fetched through
// remote exec and parsed line by line) and `instance logs` (the service's stored phase logs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "base/json_record.hpp"

namespace vandu::commands {

// One parsed gateway log line.
struct gatewayLogEntry {
  std::string Timestamp;  // time of day cut from the line's time value; "" when none
  std::string Level;      // upper-cased level ("INFO", "WARN" …); "" when none
  std::string Message;    // the line's message, or the whole line
  std::string Raw;        // the whole trimmed line
};
VANDU_JSON_RECORD(gatewayLogEntry, field(&gatewayLogEntry::Timestamp, "timestamp"),
                  field(&gatewayLogEntry::Level, "level"),
                  field(&gatewayLogEntry::Message, "message"),
                  field(&gatewayLogEntry::Raw, "raw", omitEmpty))

// Parses one trimmed line: a JSON object with time/timestamp/t, level/lvl/severity (text, or a
// number: 50+ ERROR, 40+ WARN, 30+ INFO, else DEBUG) and msg/message/m. A line that is not a
// JSON object gives empty time and level and the line as message and raw text.
//   parseGatewayLogLine(R"({"time":"2026-04-27T10:11:12.345Z","level":"info","msg":"hello"})")
//     → {"10:11:12", "INFO", "hello", <the line>}
gatewayLogEntry parseGatewayLogLine(std::string_view line);

// Every non-empty line of `raw` parsed, in order; with `levelFilter` only entries of that level
// (case ignored, so lines without a level drop out), with `grepPattern` only entries whose
// message or raw line contains it (case ignored).
std::vector<gatewayLogEntry> parseGatewayLogLines(std::string_view raw, std::string_view levelFilter,
                                                  std::string_view grepPattern);

// Prints the filtered entries as "time  LEVEL  message" lines, or a notice when none is left.
void renderGatewayLogs(const base::IO& io, std::string_view raw, std::string_view levelFilter,
                       std::string_view grepPattern);

// The remote command that fetches the last `lines` lines of the gateway log (of today's log file,
// or of the user unit's journal).
std::string gatewayLogsCommand(int lines, bool journal);

}  // namespace vandu::commands
