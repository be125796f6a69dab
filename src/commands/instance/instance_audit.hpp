// `instance audit`: what an instance should run (gateway port 3000, an active unit that answers
// 200, a clean `openclaw doctor`, voice transcription set up) against what it runs, on this
// machine or on a named instance through remote exec.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_rules.hpp"
#include "commands/instance/probe.hpp"

namespace vandu::commands {

// The audit's records and rules live in audit/audit_rules.
using audit::auditCheck;
using audit::auditResult;
using audit::buildAuditChecks;
using audit::parseAuditSections;

// The probe script, the same for the local and the remote form.
std::string auditProbeScript();

// Runs the probe on this machine (`bash -c`, no approval) and prints the report.
void auditLocal(const RunContext& ctx);
// Runs the probe on instance `id` through remote exec and prints the report.
void auditInstance(const RunContext& ctx, const std::string& id, const std::string& displayName);

// The report for a person on standard output of `io`, styled with its colour decision.
void renderAudit(const base::IO& io, const std::string& displayName, const auditResult& result);

}  // namespace vandu::commands
