// The drift check (`reconcile`): six checks of what a set-up instance must have (identity files,
// a parsable openclaw.json, a running gateway, the first-boot sentinel). By default it only
// reports; with fix it starts a stopped gateway, the one repair that needs no fresh manifest.
// Each check is one drift_check entry of the phase log (phase "reconcile"); the run ends with one
// JSON result. Secrets never appear in the result or the log: only their prefix and length.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::lifecycle {

// One check of the result.
struct driftCheck {
  std::string Name;
  std::string Status;  // "ok", "drifted", "fixed" or "error"
  std::string Detail;
  bool FixApplied = false;  // exactly when Status is "fixed"
};
VANDU_JSON_RECORD(driftCheck, field(&driftCheck::Name, "name"), field(&driftCheck::Status, "status"),
                  field(&driftCheck::Detail, "detail", omitEmpty),
                  field(&driftCheck::FixApplied, "fix_applied", omitEmpty))

// The printed result (keys in byte order, as a map prints them; the checks keep their field
// order).
struct reconcileResult {
  std::vector<driftCheck> checks;
  std::int64_t drifted = 0;  // "drifted" and "error"
  std::int64_t duration_ms = 0;
  bool fix_mode = false;
  std::int64_t fixed = 0;
  std::string phase = "reconcile";
};
VANDU_JSON_RECORD(reconcileResult, field(&reconcileResult::checks, "checks"),
                  field(&reconcileResult::drifted, "drifted"), field(&reconcileResult::duration_ms, "duration_ms"),
                  field(&reconcileResult::fix_mode, "fix_mode"), field(&reconcileResult::fixed, "fixed"),
                  field(&reconcileResult::phase, "phase"))

// The run id of the drift check: the first 12 hexadecimal digits of one SHA-256 over the raw
// bytes of ~/.vandu/domain, api-key and gateway-token (files that cannot be read are skipped);
// invocationID() when none can be read.
std::string reconcileInvocationID(const std::string& home);

// The body of `reconcile`: runs the checks, records them, prints the result on `out`. Only a
// failure to write the result is thrown.
void runReconcile(const std::string& home, bool fix, std::ostream& out);

}  // namespace vandu::lifecycle
