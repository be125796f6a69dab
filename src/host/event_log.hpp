// The on-instance event log: one compact JSON object per line in files under /tmp/openclaw, one
// file per prefix ("chat-events", "gateway-health", "setup-events", "repair-events" …) and per
// UTC day, "<prefix>-<YYYY-MM-DD>.log". Every writer goes through writeLogEntryTo; the web-chat
// plugin inside OpenClaw appends to the same chat files in the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace vandu::host {

// The folder of the event log.
inline constexpr std::string_view kEventLogDir = "/tmp/openclaw";
// The older text logs that the file listing shows after the event-log files.
inline constexpr std::string_view kLegacyLogFiles[] = {"/tmp/chat-relay.log", "/tmp/vanduchat-setup.log"};

// One entry. Written as {"ts","event","session","level","data"} in that order; session, level
// and data are left out when empty, the keys of data come out in byte order.
struct logEntry {
  std::string Timestamp;  // "ts": UTC, RFC 3339 with up to nine fractional digits
  std::string Event;      // "event": written also when empty
  std::string Session;    // "session"
  std::string Level;      // "level": debug, info, warn, error by convention; not checked
  base::JsonValue Data;   // "data": an object of further values
};

VANDU_JSON_RECORD(logEntry,
                  field(&logEntry::Timestamp, "ts"),
                  field(&logEntry::Event, "event"),
                  field(&logEntry::Session, "session", omitEmpty),
                  field(&logEntry::Level, "level", omitEmpty),
                  field(&logEntry::Data, "data", omitEmpty));

// `t` in UTC as an entry's "ts": 2026-03-25T10:11:12.345678901Z, trailing zeros of the fraction
// dropped, no fraction when it is zero.
std::string logTimestamp(const base::Time& t);

// The last element of `prefix` read as a path (trailing slashes ignored) without its leading
// dots, or "unknown" when nothing is left: "../../x" gives "x", ".x" gives "x", "" and "..." give
// "unknown". A prefix can therefore never leave the log folder.
std::string sanitizeFilePrefix(std::string_view prefix);

// "<sanitised prefix>-<date>.log" with the UTC calendar date of `t`.
std::string logFileName(std::string_view prefix, const base::Time& t);

// The UTC calendar date of `t` as YYYY-MM-DD.
std::string utcDate(const base::Time& t);

// True for a text of the form YYYY-MM-DD (four, two and two decimal digits).
bool isLogDate(std::string_view date);

// The entry as its line: compact JSON with <, > and & escaped, then a line feed. Throws
// vandu::Error when the data holds a value JSON cannot carry.
std::string encodeLogEntry(const logEntry& entry);

// The line read back as an entry; nothing when it is not such an object (a value of the wrong
// kind under a known key, not JSON, not an object). Unknown keys are ignored.
std::optional<logEntry> parseLogEntry(std::string_view line);

// Appends `entry` to today's file of `filePrefix` in `baseDir`: makes the folder (0755, with
// parents), opens the file through openSharedTmpFile (created 0644, append mode) and writes the
// line with one write. The date of the file name comes from `writeTime` (the clock at the moment
// of writing), not from the entry's time stamp. Errors: "create log dir: …", "marshal log entry:
// …", "open log file: …", "write log entry: …"; prints nothing.
void writeLogEntryTo(const std::string& baseDir, std::string_view filePrefix, const logEntry& entry,
                     const base::Time& writeTime);
// The same with the current time.
void writeLogEntryTo(const std::string& baseDir, std::string_view filePrefix, const logEntry& entry);

// Appends a "repair-events" entry stamped now with `event`, `level` and `data` (null or an
// empty object for none) to /tmp/openclaw. A failure is ignored.
void logRepair(const std::string& event, const std::string& level, const nlohmann::json& data);
void logRepair(const std::string& event, const std::string& level);

// The level of a chat event: "error" when the name ends with "_failed" or begins with "error",
// else "warn" when it begins with "warn", else "info" (case-sensitive).
std::string chatEventLevel(std::string_view event);

// ---- Reading ------------------------------------------------------------------------------------

// The lines of one log file, or nothing when the file does not exist.
struct LogFileLines {
  std::string path;
  bool missing = false;
  std::vector<std::string> lines;  // empty when the file holds only white space
};

// Reads /tmp/openclaw/<sanitised prefix>-<date>.log (`dir` replaces the folder in tests): the
// content trimmed of white space at both ends and split at line feeds; blank lines inside stay.
// Throws "read log file: …" for a failure other than a missing file.
LogFileLines readLogFile(std::string_view prefix, std::string_view date,
                         const std::string& dir = std::string(kEventLogDir));

// What `log show` keeps of the lines: with a level or event filter only lines that parse as
// entries and match (the level without regard to letter case, the event exactly); without one,
// every line. Then, when lastN is above 0, the last lastN of those.
std::vector<std::string> selectLogLines(const std::vector<std::string>& lines, std::string_view level,
                                        std::string_view event, int lastN);

// One file of the listing.
struct LogFileInfo {
  std::string name;  // file name (event-log folder) or full path (legacy files)
  std::int64_t size = 0;
  base::Time modified;
};

// The log folder's entries that are not folders, in name order; entries whose details cannot be
// read are left out.
struct LogFolderListing {
  bool missing = false;  // the folder does not exist
  bool empty = false;    // the folder has no entries at all
  std::vector<LogFileInfo> files;
};

// Lists the log folder (`dir` replaces it in tests). Folder errors other than a missing folder
// are thrown as base::SystemError.
LogFolderListing listEventLogFolder(const std::string& dir = std::string(kEventLogDir));

// Of the legacy text logs, those that exist, in their order.
std::vector<LogFileInfo> listLegacyLogFiles();

// A file size as the listing shows it: "512B", "1.0KB", "1024.0KB", "1.5MB".
std::string formatSize(std::int64_t bytes);

}  // namespace vandu::host
