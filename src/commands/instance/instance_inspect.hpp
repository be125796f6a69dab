// `instance inspect` (a health snapshot from one sectioned probe) and `instance test-api`
// (reachability of the outside services, tested from inside the instance).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "base/json_record.hpp"
#include "commands/instance/probe.hpp"

namespace vandu::commands {

// ---- inspect ----

// The probe sent by `instance inspect`.
std::string inspectProbeCommand();

// Runs the probe on instance `id` and prints the JSON document or the view.
void inspectInstance(const RunContext& ctx, const std::string& id);

// The view of the probe's sections.
void renderInspect(const base::IO& io, const Sections& sections);

// ---- test-api ----

// One connectivity test as the probe reported it.
struct testResult {
  std::string Name;
  std::int64_t Status = 0;  // HTTP status, 0 when none came
  std::string Time;         // seconds as curl printed them; "0" for dns and skipped tests
  bool Ok = false;          // some HTTP answer came and the probe did not mark a failure
  std::string Error;        // "connection failed", or the skip reason
  bool Skipped = false;
};
VANDU_JSON_RECORD(testResult, field(&testResult::Name, "name"),
                  field(&testResult::Status, "status"), field(&testResult::Time, "time"),
                  field(&testResult::Ok, "ok"), field(&testResult::Error, "error", omitEmpty),
                  field(&testResult::Skipped, "skipped", omitEmpty))

// The probe sent by `instance test-api`: five lines "name|code|time|outcome".
std::string testAPIProbeCommand();

// The results in output order; lines that are not of the form name|code|time[|outcome] are
// skipped.
std::vector<testResult> parseTestResults(std::string_view raw);

// The "Connectivity" view.
void renderTestResults(const base::IO& io, const std::vector<testResult>& results);

}  // namespace vandu::commands
