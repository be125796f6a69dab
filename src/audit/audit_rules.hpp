// The rules of the instance audit: what to probe on an instance (gateway port 3000, an active unit
// that answers 200, a clean `openclaw doctor`, voice transcription set up), how the probe's
// sectioned answer is read into an auditResult, and the nine checks of expected against found,
// each with its suggested fix. The command runs the probe and prints the report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::audit {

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

// One part of the probe: its section name and the shell command that prints it. The commands are
// fixed text; the same parts serve the local and the remote form.
struct ProbePart {
  std::string name;
  std::string command;
};
std::vector<ProbePart> auditProbeParts();

// Reads the probe's sections (section name → trimmed text; a missing section reads as "").
auditResult parseAuditSections(const std::map<std::string, std::string>& sections);

// The nine checks, in report order.
std::vector<auditCheck> buildAuditChecks(const auditResult& result);

}  // namespace vandu::audit
