// The phase logs and one-object results of the lifecycle runs (first boot, drift check, claim):
// each run records its events in memory and, on its way out, appends them as JSON lines to
// ~/.vandu/logs/<phase>-<id>.jsonl (folder 0700, file 0600); it ends with one JSON object on
// standard output printed by emitJSON, whatever -o says.
//
//   claimLogger log(home, "bootstrap", invocationID());
//   log.Event("bootstrap_started", {{"force", false}});
//   …
//   emitJSON(out, result);
//   log.Close();  // after the result; its error is ignored by the callers
//
// A log line is compact JSON with the keys in byte order and <, >, & escaped as \u003c, \u003e,
// \u0026; it carries ts (UTC, RFC 3339 with nanoseconds, trailing zeros of the fraction
// dropped), phase, id and event, then the event's own fields, which replace a standard key of the
// same name.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json_record.hpp"

namespace vandu::lifecycle {

class claimLogger {
 public:
  // `now` gives the time stamp of each event (the system clock unless a test sets its own).
  claimLogger(std::string home, std::string phase, std::string id,
              std::function<std::chrono::system_clock::time_point()> now = {});

  // Records one event: ts, phase, id and event, then every member of `fields` (an object; any
  // other value adds nothing). Writes nothing and cannot fail.
  void Event(const std::string& event);
  void Event(const std::string& event, const nlohmann::json& fields);

  // Appends every recorded event as one line each to the phase-log file, one write per line.
  // Without events nothing is made (no folder, no file). Throws base::SystemError when the folder
  // cannot be made or the file opened or written (lines already written stay).
  void Close() const;

  // <home>/.vandu/logs/<phase>-<id>.jsonl
  std::string path() const;
  const std::vector<nlohmann::json>& entries() const { return entries_; }

 private:
  std::vector<nlohmann::json> entries_{};
  std::string home_;
  std::string phase_;
  std::string id_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// The run id of a first boot (and the fallback of the drift check): the UTC time as
// YYYYMMDDTHHMMSS.mmm, e.g. "20260722T184357.123".
std::string invocationID(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// One phase-log line for `entry` (compact, keys sorted, HTML characters escaped), without "\n".
std::string phaseLogLine(const nlohmann::json& entry);

// Writes `v` (a record or a tree) as two-space indented JSON with <, >, & escaped and a final
// "\n" to `out`, flushed; maps come out with their keys sorted. Throws vandu::Error when the
// stream cannot be written.
template <class T>
void emitJSON(std::ostream& out, const T& v) {
  std::string text = base::toJSONText(v, base::JsonStyle{.indent = true});
  text += '\n';
  out << text;
  out.flush();
  if (!out) throw Error("write result: standard output is not writable");
}

}  // namespace vandu::lifecycle
