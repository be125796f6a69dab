// OpenClaw's gateway log read line by line: each line a JSON object of the gateway's logger (time,
// level, message under one of a few names), or plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::openclaw {

// One parsed gateway log line.
struct GatewayLogEntry {
  std::string Timestamp;  // time of day cut from the line's time value; "" when none
  std::string Level;      // upper-cased level ("INFO", "WARN" …); "" when none
  std::string Message;    // the line's message, or the whole line
  std::string Raw;        // the whole trimmed line
};
VANDU_JSON_RECORD(GatewayLogEntry, field(&GatewayLogEntry::Timestamp, "timestamp"),
                  field(&GatewayLogEntry::Level, "level"),
                  field(&GatewayLogEntry::Message, "message"),
                  field(&GatewayLogEntry::Raw, "raw", omitEmpty))

// Parses one trimmed line: a JSON object with time/timestamp/t, level/lvl/severity (text, or a
// number: 50+ ERROR, 40+ WARN, 30+ INFO, else DEBUG) and msg/message/m. A line that is not a
// JSON object gives empty time and level and the line as message and raw text.
//   parseGatewayLogLine(R"({"time":"2026-04-27T10:11:12.345Z","level":"info","msg":"hello"})")
//     → {"10:11:12", "INFO", "hello", <the line>}
GatewayLogEntry parseGatewayLogLine(std::string_view line);

// Every non-empty line of `raw` parsed, in order; with `levelFilter` only entries of that level
// (case ignored, so lines without a level drop out), with `grepPattern` only entries whose
// message or raw line contains it (case ignored).
std::vector<GatewayLogEntry> parseGatewayLogLines(std::string_view raw, std::string_view levelFilter,
                                                  std::string_view grepPattern);

}  // namespace vandu::openclaw
