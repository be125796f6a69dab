// INTERIM: the smallest writer of the on-instance event log that the metrics push needs (health
// pulse, auto_fix and repair entries under /tmp/openclaw). The event log proper (logEntry,
// writeLogEntryTo, logRepair in host/) replaces this file once it is on main; nothing else
// should include it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vandu::commands::metrics_log {

inline constexpr const char* kLogDir = "/tmp/openclaw";

// Appends {"ts","event","level","data"} (compact, data's keys sorted) as one line to
// <dir>/<prefix>-<UTC date>.log with a single write; the folder is made 0755 and the file 0644,
// opened without following links. Failures are ignored.
void writeEntry(const std::string& dir, const std::string& prefix, const std::string& event,
                const std::string& level, const nlohmann::json& data);

// writeEntry into /tmp/openclaw, prefix "repair-events".
void logRepair(const std::string& event, const std::string& level, const nlohmann::json& data);

}  // namespace vandu::commands::metrics_log
