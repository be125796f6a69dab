// `instance audit`: what an instance should run (gateway port 3000, an active unit that answers
// 200, a clean `openclaw doctor`, voice transcription set up) against what it runs, on this
// machine or on a named instance through remote exec.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "commands/instance/probe.hpp"

namespace vandu::commands {

// What the audit probe found. All texts are trimmed.
struct auditResult {
  std::string OpenClawVersion;
  std::string SupportedOpenClawVersion;
  std::string ConfigPort;
  std::string ConfigBind;
  std::string ConfigError;
  std::string ServiceActive;
  std::string ServiceSub;
  std::string HealthCode;
  std::string GatewayPID;
  std::string GatewayArgs;
  std::string ServiceFilePort;
  std::string FallbackPort;
  std::string FallbackCode;
  std::map<std::string, std::string> PortOwners;  // port → "name (pid N)" or "unknown"
  std::vector<std::string> CaddyRoutes;
  std::string DoctorOutput;
  bool DoctorValid = false;
  bool HasCaddyfile = false;
  std::string RawCaddyfile;  // not part of the JSON form
  std::string TranscriptionEnabled;
  std::string TranscriptionEcho;
  std::string TranscriptionModel;
  std::string TranscriptionAuth;
};
VANDU_JSON_RECORD(auditResult, field(&auditResult::OpenClawVersion, "openclaw_version"),
                  field(&auditResult::SupportedOpenClawVersion, "supported_openclaw_version",
                        omitEmpty),
                  field(&auditResult::ConfigPort, "config_port"),
                  field(&auditResult::ConfigBind, "config_bind"),
                  field(&auditResult::ConfigError, "config_error", omitEmpty),
                  field(&auditResult::ServiceActive, "service_active"),
                  field(&auditResult::ServiceSub, "service_sub"),
                  field(&auditResult::HealthCode, "health_code"),
                  field(&auditResult::GatewayPID, "gateway_pid", omitEmpty),
                  field(&auditResult::GatewayArgs, "gateway_args", omitEmpty),
                  field(&auditResult::ServiceFilePort, "service_file_port", omitEmpty),
                  field(&auditResult::FallbackPort, "fallback_port", omitEmpty),
                  field(&auditResult::FallbackCode, "fallback_code", omitEmpty),
                  field(&auditResult::PortOwners, "port_owners"),
                  field(&auditResult::CaddyRoutes, "caddy_routes", omitEmpty),
                  field(&auditResult::DoctorOutput, "doctor_output", omitEmpty),
                  field(&auditResult::DoctorValid, "doctor_valid"),
                  field(&auditResult::HasCaddyfile, "has_caddyfile"),
                  field(&auditResult::TranscriptionEnabled, "transcription_enabled"),
                  field(&auditResult::TranscriptionEcho, "transcription_echo"),
                  field(&auditResult::TranscriptionModel, "transcription_model", omitEmpty),
                  field(&auditResult::TranscriptionAuth, "transcription_auth"))

// One row of the audit report.
struct auditCheck {
  std::string Label;
  std::string Expected;
  std::string Actual;
  bool OK = false;
  std::string Fix;
};

// The probe script, the same for the local and the remote form.
std::string auditProbeScript();

// Runs the probe on this machine (`bash -c`, no approval) and prints the report.
void auditLocal(const RunContext& ctx);
// Runs the probe on instance `id` through remote exec and prints the report.
void auditInstance(const RunContext& ctx, const std::string& id, const std::string& displayName);

auditResult parseAuditSections(const Sections& sections);
std::vector<auditCheck> buildAuditChecks(const auditResult& result);
void renderAudit(const std::string& displayName, const auditResult& result);

}  // namespace vandu::commands
