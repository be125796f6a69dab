// `vandu instance activity`: when an instance was last active, its channels, message counters,
// machine load and gateway log tail, and a verdict on its inactivity (to find machines of
// inactive test users that can be reclaimed).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/io.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"

namespace vandu::commands {

// The view's own reading of the instance record.
struct activityInstance {
  std::string ID{};
  std::string Name{};
  std::string Status{};
  std::string Owner{};
  std::string ServerName{};
  std::string Domain{};
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  std::string OpenClawVersion{};
  std::string MetricsPushedAt{};
  std::string MetricsPushVersion{};
  std::string LastActiveAt{};
  std::string LastUserMessageAt{};
  std::string LastOpenclawActivityAt{};
  std::optional<std::vector<std::string>> ConnectedChannels{};
  std::optional<std::int64_t> MessagesToday{};
  std::optional<std::int64_t> Messages7d{};
  std::optional<std::int64_t> SessionsTotal{};
  std::int64_t LinesOfCode = 0;
};
VANDU_JSON_RECORD(activityInstance, field(&activityInstance::ID, "id"),
                  field(&activityInstance::Name, "name"),
                  field(&activityInstance::Status, "status"),
                  field(&activityInstance::Owner, "owner"),
                  field(&activityInstance::ServerName, "server_name"),
                  field(&activityInstance::Domain, "domain"),
                  field(&activityInstance::CPUUsage, "cpu_usage"),
                  field(&activityInstance::MemoryUsage, "memory_usage"),
                  field(&activityInstance::DiskUsage, "disk_usage"),
                  field(&activityInstance::OpenClawVersion, "openclaw_version"),
                  field(&activityInstance::MetricsPushedAt, "metrics_pushed_at"),
                  field(&activityInstance::MetricsPushVersion, "metrics_push_version"),
                  field(&activityInstance::LastActiveAt, "last_active_at"),
                  field(&activityInstance::LastUserMessageAt, "last_user_message_at"),
                  field(&activityInstance::LastOpenclawActivityAt, "last_openclaw_activity_at"),
                  field(&activityInstance::ConnectedChannels, "connected_channels"),
                  field(&activityInstance::MessagesToday, "messages_today"),
                  field(&activityInstance::Messages7d, "messages_7d"),
                  field(&activityInstance::SessionsTotal, "sessions_total"),
                  field(&activityInstance::LinesOfCode, "lines_of_code"))

// A verdict on an instance's inactivity. Levels: "active", "warning", "danger", "critical",
// "unknown".
struct activityVerdict {
  std::string sentence;
  std::string level;
  friend bool operator==(const activityVerdict&, const activityVerdict&) = default;
};

// The verdict from the latest of the three activity times at `now`. The latest is chosen by the
// instants the texts name (texts that do not read as RFC 3339 are passed over); with no text at
// all the verdict is "No activity recorded …" (danger), with texts but none readable "Could not
// parse activity timestamp" (unknown).
activityVerdict computeVerdict(const activityInstance& inst, const base::Time& now);

// The JSON document of the view. `gatewayErr` is the probe's failure (null when it succeeded or
// was skipped); `gatewayStdout` its output ("" when skipped).
nlohmann::json buildActivityJSON(const std::string& gatewayStdout,
                                 const std::exception_ptr& gatewayErr,
                                 const activityInstance& inst, const base::Time& now);

// The report on standard output.
void renderActivity(const base::IO& io, const std::string& gatewayStdout, const std::exception_ptr& gatewayErr,
                    const activityInstance& inst, const base::Time& now);

// One "  <label>: <time> (<age>)" line, coloured by age; "never" for an empty text, the text
// unchanged when it is not RFC 3339.
void printActivityTS(const base::IO& io, const std::string& label, const std::string& timestamp,
                     const base::Time& now);

// The verdict line and the note on the instance's status.
void printVerdict(const base::IO& io, const activityInstance& inst, const base::Time& now);

// The shell command of the gateway probe for `lines` log lines.
std::string activityProbeCommand(std::int64_t lines);

cli::CommandPtr newInstanceActivityCmd();

}  // namespace vandu::commands
