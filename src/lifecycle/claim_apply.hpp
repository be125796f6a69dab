// `claim apply`: turns a verified claim manifest into this instance's configuration in one local
// run. It writes the identity files, the tool's profile file and ~/.vandu/cli-config.json,
// merges the credentials into openclaw.json, applies the optional sections, brings the gateway in
// line (start, reload, or leave the restart to OpenClaw's file watcher), refreshes the auth
// profiles and the claim-pull timer, records the manifest hash (so that the same manifest again
// is a no-op) and reports readiness to the service. One JSON result on standard output; every
// step is in the phase log ~/.vandu/logs/claim-<first 12 characters of the hash>.jsonl.
//
// One claim runs at a time: the run holds an flock on ~/.vandu/.claim.lock from start to end, so
// the pull timer and a manual apply never share the staging folder, the hash file or
// openclaw.json; a second run waits for it (bounded) and then fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "host/warnings.hpp"
#include "lifecycle/claim_manifest.hpp"

namespace vandu::lifecycle {

struct substepTiming {
  std::string name;
  std::int64_t duration_ms = 0;
};
VANDU_JSON_RECORD(substepTiming, field(&substepTiming::name, "name"),
                  field(&substepTiming::duration_ms, "duration_ms"))

// The printed result, keys in this order.
struct claimApplyResult {
  bool applied = false;
  std::string reason{};
  std::string manifest_hash{};
  std::optional<std::vector<std::string>> files_written{};  // null when nothing was written
  bool gateway_restarted = false;
  bool gateway_reloaded = false;
  std::vector<std::string> changed_fields{};
  std::int64_t duration_ms = 0;
  std::vector<substepTiming> substeps{};
  std::string callback_status{};
  std::string callback_error{};
};
VANDU_JSON_RECORD(claimApplyResult, field(&claimApplyResult::applied, "applied"),
                  field(&claimApplyResult::reason, "reason", omitEmpty),
                  field(&claimApplyResult::manifest_hash, "manifest_hash"),
                  field(&claimApplyResult::files_written, "files_written"),
                  field(&claimApplyResult::gateway_restarted, "gateway_restarted"),
                  field(&claimApplyResult::gateway_reloaded, "gateway_reloaded", omitEmpty),
                  field(&claimApplyResult::changed_fields, "changed_fields", omitEmpty),
                  field(&claimApplyResult::duration_ms, "duration_ms"),
                  field(&claimApplyResult::substeps, "substeps", omitEmpty),
                  field(&claimApplyResult::callback_status, "callback_status", omitEmpty),
                  field(&claimApplyResult::callback_error, "callback_error", omitEmpty))

// The bounds of a claim run. Production keeps the defaults; tests shorten them.
struct ClaimTimings {
  std::chrono::milliseconds watcherShutdown{8000};  // waiting for port 42000 to close
  std::chrono::milliseconds shutdownPoll{200};
  std::chrono::milliseconds watcherRestart{25000};  // waiting for 3000 and 42000 to listen again
  std::chrono::milliseconds restartPoll{250};
  std::chrono::milliseconds readyReport{10000};     // the whole /ready request
  std::chrono::milliseconds lockWait{60000};        // waiting for another claim run to end
  std::chrono::milliseconds lockPoll{500};
};

// What a claim run needs from its surroundings; the command fills it from the process state.
struct ClaimEnv {
  std::string home;
  std::ostream* out = nullptr;  // the JSON result
  // The base URL and API key for the ready report, looked up when the report is sent (after the
  // claim wrote the new key): LoadAPIURL and LoadAPIKey, "" when there is none.
  std::function<std::string()> loadAPIURL;
  std::function<std::string()> loadAPIKey;
  host::WarnFunc warn;  // warning lines of the claim-pull timer; the process-wide sink when empty
  base::Clock clock = base::Clock::real();
  ClaimTimings timings{};
};

// The body of `claim apply` (and of `claim pull` and `init --manifest`): prints the result with
// emitJSON and returns after every successful, no-op or dry run; throws the run's error otherwise
// (nothing printed then).
void runClaimApply(const ClaimEnv& env, const std::string& manifestPath, bool dryRun, bool noCallback);

// The exclusive lock of claim runs on <home>/.vandu/.claim.lock (the folder made 0700), tried
// every lockPoll until lockWait has passed. Throws "another claim run is in progress (waited
// <n>s for ~/.vandu/.claim.lock); try again when it has finished", or "lock claim: <cause>".
base::UniqueFd acquireClaimLock(const std::string& home, const base::Clock& clock, const ClaimTimings& timings);

// Writes <home>/.vandu/.claim-staged/<name> (created or truncated with `mode`), syncs and closes
// it, and renames it to <home>/.vandu/<name>; ~/.vandu is made 0700. The first failing step's
// error is thrown.
void stageAndCommit(const std::string& home, const std::string& name, const std::string& content, mode_t mode);

// The host of a URL: the text after the first "://" (all of it when there is none), cut before
// the first "/". A port stays.
std::string extractHost(const std::string& rawURL);

// `systemctl --user is-active openclaw-gateway.service` succeeds and prints "active".
bool isGatewayActive();

// The profile file ~/.config/vandu/config.yaml a claim writes: five lines.
std::string claimProfileYAML(const std::string& apiURL, const std::string& apiKey);

// Records one claim event with its fields (manifest_hash and instance_id added by the caller).
using ClaimEventLog = std::function<void(const std::string& event, const nlohmann::json& fields)>;

// Waits for OpenClaw's file watcher to restart the gateway after a change of openclaw.json:
// first for port 42000 to stop listening, then for 3000 and 42000 to listen again, polling
// `ss -ltn "sport = :<port>"`. Logs "watcher_no_shutdown" or "gateway_wait_timeout" when a wait
// runs out. Never fails.
void waitForWatcherRestart(const base::Clock& clock, const ClaimTimings& timings, const ClaimEventLog& logEvent);

struct ReadyReport {
  std::string status;  // "ok", "error" or "skipped"
  std::string error;
};

// POSTs {"applied","applied_at","gateway_running","manifest_hash"} to
// <base URL>/api/v1/instances/<instance_id>/ready with the instance's key (one try, the
// readyReport time limit). Never fails: the outcome is the returned status and text, also
// logged as "callback_ok", "callback_error" or "callback_skipped".
ReadyReport postReadyCallback(const ClaimEnv& env, const ClaimManifest& manifest, const std::string& hash,
                              bool applied, const ClaimEventLog& logEvent);

}  // namespace vandu::lifecycle
