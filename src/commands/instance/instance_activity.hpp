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

#include "api/instances.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"

namespace vandu::commands {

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
activityVerdict computeVerdict(const api::InstanceActivity& inst, const base::Time& now);

// The JSON document of the view. `gatewayErr` is the probe's failure (null when it succeeded or
// was skipped); `gatewayStdout` its output ("" when skipped).
nlohmann::json buildActivityJSON(const std::string& gatewayStdout,
                                 const std::exception_ptr& gatewayErr,
                                 const api::InstanceActivity& inst, const base::Time& now);

// The report on standard output.
void renderActivity(const base::IO& io, const std::string& gatewayStdout, const std::exception_ptr& gatewayErr,
                    const api::InstanceActivity& inst, const base::Time& now);

// One "  <label>: <time> (<age>)" line, coloured by age; "never" for an empty text, the text
// unchanged when it is not RFC 3339.
void printActivityTS(const base::IO& io, const std::string& label, const std::string& timestamp,
                     const base::Time& now);

// The verdict line and the note on the instance's status.
void printVerdict(const base::IO& io, const api::InstanceActivity& inst, const base::Time& now);

// The shell command of the gateway probe for `lines` log lines.
std::string activityProbeCommand(std::int64_t lines);

cli::CommandPtr newInstanceActivityCmd();

}  // namespace vandu::commands
