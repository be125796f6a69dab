// What an instance reports about itself: the metrics push and gateway events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "api/instance_sync.hpp"
#include "api/instances.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The body of the metrics push.
struct MetricsPayload {
  // Written even when empty, because its entry in the record list has no omitEmpty; CLIVersion is
  // the other text treated this way.
  std::string InstanceDomain{};
  std::string CLIVersion{};
  // Optional so that no reading stays apart from a reading of 0; the other optional numbers below
  // follow the same rule. A caller without a value leaves the member unset, since storing 0 would
  // report a real measurement.
  std::optional<double> CPUUsage{};
  std::optional<double> MemoryUsage{};
  std::optional<double> DiskUsage{};
  // Free text beside the GatewayActive flag. Nothing in the record keeps the two in agreement, so
  // code that fills one must set the other to match.
  std::string GatewayStatus{};
  bool GatewayActive = false;  // always written
  std::string OpenClawVersion{};
  std::string OpenClawInstallSource{};  // "fork" or "upstream"
  std::string OpenClawReleaseTag{};
  // Has three states: unset, false and true. A plain bool would make an unknown result look like
  // an unreachable gateway.
  std::optional<bool> OpenClawGatewayReachable{};
  std::optional<std::int64_t> OpenClawGatewayLatencyMs{};
  std::string OpenClawServiceState{};
  std::string OpenClawServiceSubState{};
  // An exit status of 0 conventionally means success, so 0 cannot stand for unknown; the unset
  // optional does.
  std::optional<std::int64_t> OpenClawLastExitStatus{};
  std::optional<std::int64_t> OpenClawAgentLastActiveAgeMs{};
  // A number, although the name reads like a flag; changing it to bool would send true or false
  // where the body now carries an integer.
  std::optional<std::int64_t> OpenClawBootstrapPending{};
  std::string OpenClawHeartbeatState{};
  // Independent of CaddyListening3080: active true with listening false can be reported, and
  // either may be unset.
  std::optional<bool> CaddyActive{};
  std::optional<bool> CaddyListening3080{};
  // Optional, unlike the OpenClaw state texts above: unset and present but empty are different
  // values here, while a plain string has one empty state for both.
  std::optional<std::string> CaddyAutohealState{};
  std::optional<std::int64_t> MessagesToday{};
  std::optional<std::int64_t> Messages7d{};
  std::optional<std::int64_t> SessionsTotal{};
  std::optional<std::int64_t> LinesOfCode{};
  std::optional<std::int64_t> CodeFilesCount{};
  // One key holds one LOCEntry, and inserting a key that is already there does not add the two
  // together, so counts for the same key must be merged by the code that fills the map.
  std::map<std::string, LOCEntry> LOCBreakdown{};
  std::optional<std::string> LastUserMessageAt{};
  std::optional<std::string> LastGatewayMessageAt{};
  std::vector<std::string> ConnectedChannels{};
  std::string SecurityAuditStatus{};
  std::string SecurityAuditOutput{};
  std::vector<std::string> AutoFixes{};
  std::optional<std::int64_t> GatewayRestartCount24h{};
  std::optional<std::int64_t> RepairEventsWarn24h{};
  std::string LastGatewayRestartAt{};  // RFC 3339 with fractional seconds, UTC
  // The redaction must be done before the value is stored here: neither this record nor
  // PostMetrics strips anything, so the tree is sent as it stands.
  base::JsonValue OpenClawConfig{};    // openclaw.json with secret values redacted
  std::vector<CustomApp> CustomApps{};
};
// A member reaches the JSON only through its entry in this list, so a new field needs both a
// declaration above and an entry here. The quoted keys are the names on the wire: renaming a C++
// member leaves the body unchanged, renaming a key does not. With omitEmpty on all the other
// entries, a payload nobody has filled comes down to an empty instance_domain, an empty
// cli_version and gateway_active false.
VANDU_JSON_RECORD(MetricsPayload,
                  field(&MetricsPayload::InstanceDomain, "instance_domain"),
                  field(&MetricsPayload::CLIVersion, "cli_version"),
                  field(&MetricsPayload::CPUUsage, "cpu_usage", omitEmpty),
                  field(&MetricsPayload::MemoryUsage, "memory_usage", omitEmpty),
                  field(&MetricsPayload::DiskUsage, "disk_usage", omitEmpty),
                  field(&MetricsPayload::GatewayStatus, "gateway_status", omitEmpty),
                  field(&MetricsPayload::GatewayActive, "gateway_active"),
                  field(&MetricsPayload::OpenClawVersion, "openclaw_version", omitEmpty),
                  field(&MetricsPayload::OpenClawInstallSource,
                        "openclaw_install_source", omitEmpty),
                  field(&MetricsPayload::OpenClawReleaseTag, "openclaw_release_tag", omitEmpty),
                  field(&MetricsPayload::OpenClawGatewayReachable,
                        "openclaw_gateway_reachable", omitEmpty),
                  field(&MetricsPayload::OpenClawGatewayLatencyMs,
                        "openclaw_gateway_latency_ms", omitEmpty),
                  field(&MetricsPayload::OpenClawServiceState, "openclaw_service_state", omitEmpty),
                  field(&MetricsPayload::OpenClawServiceSubState,
                        "openclaw_service_sub_state", omitEmpty),
                  field(&MetricsPayload::OpenClawLastExitStatus,
                        "openclaw_last_exit_status", omitEmpty),
                  field(&MetricsPayload::OpenClawAgentLastActiveAgeMs,
                        "openclaw_agent_last_active_age_ms", omitEmpty),
                  field(&MetricsPayload::OpenClawBootstrapPending,
                        "openclaw_bootstrap_pending", omitEmpty),
                  field(&MetricsPayload::OpenClawHeartbeatState,
                        "openclaw_heartbeat_state", omitEmpty),
                  field(&MetricsPayload::CaddyActive, "caddy_active", omitEmpty),
                  field(&MetricsPayload::CaddyListening3080, "caddy_listening_3080", omitEmpty),
                  field(&MetricsPayload::CaddyAutohealState, "caddy_autoheal_state", omitEmpty),
                  field(&MetricsPayload::MessagesToday, "messages_today", omitEmpty),
                  field(&MetricsPayload::Messages7d, "messages_7d", omitEmpty),
                  field(&MetricsPayload::SessionsTotal, "sessions_total", omitEmpty),
                  field(&MetricsPayload::LinesOfCode, "lines_of_code", omitEmpty),
                  field(&MetricsPayload::CodeFilesCount, "code_files_count", omitEmpty),
                  field(&MetricsPayload::LOCBreakdown, "loc_breakdown", omitEmpty),
                  field(&MetricsPayload::LastUserMessageAt, "last_user_message_at", omitEmpty),
                  field(&MetricsPayload::LastGatewayMessageAt,
                        "last_gateway_message_at", omitEmpty),
                  field(&MetricsPayload::ConnectedChannels, "connected_channels", omitEmpty),
                  field(&MetricsPayload::SecurityAuditStatus, "security_audit_status", omitEmpty),
                  field(&MetricsPayload::SecurityAuditOutput, "security_audit_output", omitEmpty),
                  field(&MetricsPayload::AutoFixes, "auto_fixes", omitEmpty),
                  field(&MetricsPayload::GatewayRestartCount24h,
                        "gateway_restart_count_24h", omitEmpty),
                  field(&MetricsPayload::RepairEventsWarn24h, "repair_events_warn_24h", omitEmpty),
                  field(&MetricsPayload::LastGatewayRestartAt,
                        "last_gateway_restart_at", omitEmpty),
                  field(&MetricsPayload::OpenClawConfig, "openclaw_config", omitEmpty),
                  field(&MetricsPayload::CustomApps, "custom_apps", omitEmpty))

struct MetricsResponse {
  std::string Status{};
  // Starts at 0, so a caller should settle what 0 means before using it as a wait; taken literally
  // it would push again at once.
  std::int64_t PushInterval = 0;
  bool IncludeLOC = false;
  bool IncludeSecurity = false;  // the service asks for a follow-up push with the audit
  // PostMetrics does not test this text itself, so a caller that cares about a reported error has
  // to look here as well as catch exceptions.
  std::string Error{};
};
VANDU_JSON_RECORD(MetricsResponse, field(&MetricsResponse::Status, "status"),
                  field(&MetricsResponse::PushInterval, "push_interval"),
                  field(&MetricsResponse::IncludeLOC, "include_loc"),
                  field(&MetricsResponse::IncludeSecurity, "include_security"),
                  field(&MetricsResponse::Error, "error", omitEmpty))

struct GatewayEventPayload {
  // Left out of the body when empty, unlike the member of the same name in MetricsPayload.
  std::string InstanceDomain{};
  // Has no omitEmpty, so the key is written even if the text is empty.
  std::string Event{};  // "started"
  std::string At{};     // RFC 3339 with fractional seconds, UTC
};
VANDU_JSON_RECORD(GatewayEventPayload,
                  field(&GatewayEventPayload::InstanceDomain, "instance_domain", omitEmpty),
                  field(&GatewayEventPayload::Event, "event"),
                  field(&GatewayEventPayload::At, "at", omitEmpty))

struct GatewayEventResponse {
  // Returned to the caller without a check in PostGatewayEvent, as is Error.
  std::string Status{};
  std::string Error{};
};
VANDU_JSON_RECORD(GatewayEventResponse, field(&GatewayEventResponse::Status, "status"),
                  field(&GatewayEventResponse::Error, "error", omitEmpty))

// Failures: "post metrics: …" (request), "parse response: …" (answer).
MetricsResponse PostMetrics(Client& c, const MetricsPayload& p);
// Failures: "post gateway event: …" (request), "parse response: …" (answer).
GatewayEventResponse PostGatewayEvent(Client& c, const GatewayEventPayload& p);

}  // namespace vandu::api
