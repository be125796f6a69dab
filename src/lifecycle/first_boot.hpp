// First boot (`bootstrap`): download the service's init archive over HTTPS, unpack it into the
// home folder, record a non-default service address, run the archive's legacy post-setup script
// once, install the timers, seed the workspace template versions, put the tool on OpenClaw's exec
// allow-list and write the sentinel ~/.vandu/.bootstrapped. Every run leaves a phase log
// (phase "bootstrap") and prints one JSON result.
//
// The archive and its script are trusted because they come from the service over verified HTTPS
// with the instance's own key (the same service can run commands on the instance anyway); the
// service signs neither, so there is nothing more to check.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"
#include "host/warnings.hpp"

namespace vandu::api {
class Client;
}

namespace vandu::lifecycle {

// The result printed by `bootstrap` (keys in byte order, as a map prints them).
struct bootstrapResult {
  bool applied = false;
  std::int64_t duration_ms = 0;
  std::string phase = "bootstrap";
  std::string reason{};  // only on the no-op run
  std::string sentinel{};
};
VANDU_JSON_RECORD(bootstrapResult, field(&bootstrapResult::applied, "applied"),
                  field(&bootstrapResult::duration_ms, "duration_ms"), field(&bootstrapResult::phase, "phase"),
                  field(&bootstrapResult::reason, "reason", omitEmpty),
                  field(&bootstrapResult::sentinel, "sentinel"))

// What first boot needs from its surroundings. The command fills it from the process state.
struct BootstrapEnv {
  std::string home;
  api::Client* client = nullptr;  // the process-wide client (the archive download)
  std::string recordedAPIURL;     // the base URL to record in ~/.vandu/api-url (LoadAPIURL)
  std::ostream* out = nullptr;    // progress lines and the JSON result
  std::function<void(const std::string&)> success;  // "✓" lines
  host::WarnFunc warn;                              // "!" lines
  // Seeds ~/.openclaw/workspace/.workspace-versions.json; true when it wrote the file.
  std::function<bool()> seedWorkspaceVersions;
};

// <home>/.vandu/.bootstrapped
std::string sentinelPath(const std::string& home);

// The body of `bootstrap`: the no-op result when the sentinel is there (unless `force`), else
// the install, the sentinel and the first-boot result. Failures: "first-boot install failed:
// …" (the phase log then holds install_failed), "mkdir .vandu: …", "write sentinel: …", or the
// error of writing the result.
void runBootstrap(const BootstrapEnv& env, bool force);

// The first-boot work, steps 1 to 10; progress lines on env.out. Throws "download failed: …",
// "extract failed: …" or the refusal of a base URL that is not HTTPS.
void doBootstrapInstall(const BootstrapEnv& env);

// Adds the tool's four patterns to the allow-list agents."*".allowlist of
// <home>/.openclaw/exec-approvals.json (each {pattern, source: "allow-always"}, after the
// existing entries); true only when it added an entry and wrote the file.
bool ensureVanduExecAllowlist(const std::string& home);

}  // namespace vandu::lifecycle
