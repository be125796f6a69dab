// OpenClaw's collectors of the metrics push: its version, build and status report, its
// configuration with secrets redacted, the workspace's lines of code and its security audit. None
// prints; each failure only leaves its value out (or gives the fallback named below).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vandu::openclaw {

// `openclaw --version` as OpenClaw prints it, or "unknown".
std::string collectOpenClawVersion();

// Values of `openclaw status --json` (bounded to 5 s); each absent when not reported.
struct openClawHealth {
  std::optional<bool> GatewayReachable;
  std::optional<std::int64_t> GatewayLatencyMs;
  std::string ServiceState;
  std::string ServiceSubState;
  std::optional<std::int64_t> LastExitStatus;
  std::optional<std::int64_t> AgentLastActiveAge;
  std::optional<std::int64_t> BootstrapPending;
  std::string HeartbeatState;
};
openClawHealth collectOpenClawHealth();
// Reads the values out of a status report.
openClawHealth parseOpenClawHealth(const std::string& statusJSON);

// The `tag` of dist/vandu-release.json of the installed OpenClaw, trimmed; empty when unknown.
std::string detectOpenClawReleaseTag(const std::string& home);
// "fork" when a dist/*.js file of the installed OpenClaw names the fork, "upstream" when none
// does, empty when there are none.
std::string detectOpenClawInstallSource(const std::string& home);

inline constexpr std::size_t kMaxConfigBytes = 50000;
// ~/.openclaw/openclaw.json with every secret value replaced by "[REDACTED]"; nothing when it is
// missing, larger than 50,000 bytes or not a JSON object.
std::optional<nlohmann::json> collectOpenClawConfig(const std::string& home);

// Lines of code of ~/.openclaw/workspace by `scc`; zeros and no breakdown when scc fails.
struct LOCCount {
  std::int64_t Lines = 0;
  std::int64_t Files = 0;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> Breakdown;  // language -> (loc, files)
};
LOCCount collectLOC(const std::string& home);

// OpenClaw's security audit: status "pass", "warn", "fail" or "error" and its output.
struct SecurityAudit {
  std::string Status;
  std::string Output;
};
SecurityAudit collectSecurityAudit();

}  // namespace vandu::openclaw
