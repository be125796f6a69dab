// The audit rules: the reading of the probe's sections and the nine checks of expected against
// found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "audit/audit_rules.hpp"

namespace vandu::audit {
namespace {

// Sections of a healthy instance; tests change single entries.
std::map<std::string, std::string> healthy() {
  // The entries agree with each other: port 3000 in the config, the listener, the unit and the
  // Caddyfile, and pid 42 as both listener and gateway. Changing one entry therefore upsets only
  // the checks that read it. "not found" is the probe's mark for a missing Caddyfile.
  return {
      {"OPENCLAW_VERSION", "openclaw/v2026.4.1"},
      {"CONFIG", "port=3000\nbind=loopback"},
      {"PORTS", "LISTEN 0 511 127.0.0.1:3000 0.0.0.0:* users:((\"node\",pid=42,fd=21))"},
      {"GATEWAY_PID", "42 node /usr/bin/node /opt/openclaw/gateway.js --port 3000"},
      {"SERVICE_FILE", "3000"},
      {"GATEWAY_HEALTH", "http_code=200"},
      {"CADDYFILE", "box {\n  reverse_proxy localhost:3000\n}"},
      {"WORKSPACE_CADDYFILE", "not found"},
      {"DOCTOR", "Everything looks good"},
      {"SERVICE", "active=active\nsub=running"},
      {"TRANSCRIPTION", "enabled=True\nechoTranscript=False\nmodel=whisper-1\nhasAuthProfile=True"},
      {"END", ""},
  };
}

// The supported version does not come from the probe, so it has to be set between parsing and
// building the checks.
std::vector<auditCheck> checksOf(const std::map<std::string, std::string>& s, const std::string& supported = "2026.4.1") {
  auditResult r = parseAuditSections(s);
  r.SupportedOpenClawVersion = supported;
  return buildAuditChecks(r);
}

TEST(AuditChecks, HealthyInstancePassesAllNine) {
  auditResult r = parseAuditSections(healthy());
  // The name and the "v" in front are stripped, leaving the bare number for the comparison.
  EXPECT_EQ(r.OpenClawVersion, "2026.4.1");
  EXPECT_EQ(r.PortOwners, (std::map<std::string, std::string>{{"3000", "node (pid 42)"}}));
  EXPECT_EQ(r.GatewayPID, "42");
  // The process line is split into pid, process name and arguments; the name "node" is dropped
  // from the arguments.
  EXPECT_EQ(r.GatewayArgs, "/usr/bin/node /opt/openclaw/gateway.js --port 3000");
  EXPECT_EQ(r.CaddyRoutes, std::vector<std::string>{"reverse_proxy localhost:3000"});
  EXPECT_EQ(r.TranscriptionModel, "whisper-1");
  // The supported version carries a "v" here and the detected one does not; the first check has to
  // accept them as equal.
  r.SupportedOpenClawVersion = "v2026.4.1";
  std::vector<auditCheck> checks = buildAuditChecks(r);
  ASSERT_EQ(checks.size(), 9u);
  for (const auditCheck& c : checks) EXPECT_TRUE(c.OK) << c.Label << ": " << c.Actual;
}

TEST(AuditChecks, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> change;
    std::string supported;
    int check;  // index into the nine rows
    std::string actual;
    bool ok;
  };
  // The rows by index: 0 version, 1 configured port, 2 owner of port 3000, 3 agreement of the
  // ports, 4 service, 5 health, 6 doctor, 7 transcription, 8 its auth profile. "x" stands where
  // the supported version plays no part. For agreement the measure is the fixed 3000, not a
  // majority: a config on 3001 against two others on 3000 lists the config alone, and a value that
  // could not be read is not counted as a mismatch.
  const Case cases[] = {
      {"version differs", {{"OPENCLAW_VERSION", "OpenClaw 2026.3.9 (x)"}}, "2026.4.1", 0, "2026.3.9", false},
      {"version not detected", {{"OPENCLAW_VERSION", ""}}, "2026.4.1", 0, "unknown (could not detect)", false},
      {"no supported version: detected is enough", {}, "", 0, "2026.4.1", true},
      {"no supported version, not detected", {{"OPENCLAW_VERSION", "  "}}, "", 0, "unknown", false},
      {"config port 3001", {{"CONFIG", "port=3001\nbind=lan"}}, "x", 1, "3001", false},
      {"config unreadable", {{"CONFIG", "error=cannot read config"}}, "x", 1, "error (cannot read config)", false},
      {"config without port", {{"CONFIG", "port=\nbind="}}, "x", 1, "not set", false},
      {"port 3000 owned by caddy", {{"PORTS", "LISTEN 0 1 *:3000 *:* users:((\"caddy\",pid=9,fd=3))"}}, "x", 2, "caddy (pid 9)", false},
      {"port 3000 owned by openclaw", {{"PORTS", "LISTEN 0 1 *:3000 *:* users:((\"openclaw-gatewa\",pid=9,fd=3))"}}, "x", 2, "openclaw-gatewa (pid 9)", true},
      {"port 3000 without process part", {{"PORTS", "LISTEN 0 1 *:3000 *:*"}}, "x", 2, "unknown", false},
      {"IPv6 line for the same port wins", {{"PORTS", "LISTEN 0 1 0.0.0.0:3000 *:* users:((\"caddy\",pid=9,fd=3))\nLISTEN 0 1 [::]:3000 [::]:* users:((\"node\",pid=8,fd=3))"}}, "x", 2, "node (pid 8)", true},
      {"nothing listening", {{"PORTS", ""}}, "x", 2, "not listening", false},
      {"config 3001 against a unit and Caddyfile on 3000", {{"CONFIG", "port=3001"}}, "x", 3, "config:3001", false},
      {"all three disagree", {{"CONFIG", "port=3001"}, {"SERVICE_FILE", "3002"}, {"CADDYFILE", "reverse_proxy 127.0.0.1:8080"}}, "x", 3, "config:3001, service:3002, Caddyfile: no route to :3000", false},
      {"no Caddyfile anywhere is consistent", {{"CADDYFILE", "not found"}}, "x", 3, "all 3000", true},
      {"workspace Caddyfile used when the home one is missing", {{"CADDYFILE", "not found"}, {"WORKSPACE_CADDYFILE", "reverse_proxy :9000"}}, "x", 3, "Caddyfile: no route to :3000", false},
      {"unknown config port is no mismatch", {{"CONFIG", ""}}, "x", 3, "all 3000", true},
      {"service inactive", {{"SERVICE", "active=inactive\nunknown\nsub=dead"}}, "x", 4, "inactive", false},
      {"service section missing", {{"SERVICE", ""}}, "x", 4, "unknown", false},
      {"unreachable", {{"GATEWAY_HEALTH", "http_code=000"}}, "x", 5, "unreachable", false},
      {"unreachable but ok on the real port", {{"GATEWAY_HEALTH", "http_code=000\nfallback_port=3001\nfallback_code=200"}}, "x", 5, "unreachable on :3000 (ok on :3001)", false},
      {"fallback port also down", {{"GATEWAY_HEALTH", "http_code=000\nfallback_port=3001\nfallback_code=000"}}, "x", 5, "unreachable", false},
      {"bad gateway", {{"GATEWAY_HEALTH", "http_code=502"}}, "x", 5, "502", false},
      {"health section missing", {{"GATEWAY_HEALTH", ""}}, "x", 5, "unreachable", false},
      {"doctor made changes", {{"DOCTOR", "Doctor changes applied"}}, "x", 6, "errors found", false},
      {"doctor said nothing", {{"DOCTOR", ""}}, "x", 6, "errors found", false},
      {"doctor unrecognized key", {{"DOCTOR", "Unrecognized key: foo"}}, "x", 6, "errors found", false},
      {"transcription off", {{"TRANSCRIPTION", "enabled=False\nhasAuthProfile=False"}}, "x", 7, "disabled", false},
      {"python failed", {{"TRANSCRIPTION", "enabled=unknown"}}, "x", 8, "unknown", false},
      {"auth profile missing", {{"TRANSCRIPTION", "enabled=True\nhasAuthProfile=False"}}, "x", 8, "missing", false},
  };
  for (const Case& c : cases) {
    // A fresh healthy set for each row, so that no change leaks into the next one.
    std::map<std::string, std::string> s = healthy();
    for (const auto& [k, v] : c.change) s[k] = v;
    std::vector<auditCheck> checks = checksOf(s, c.supported);
    // Fatal, because the row's index is used on the list right below.
    ASSERT_EQ(checks.size(), 9u);
    // Only the named check is compared. A change may upset others too, as a config on 3001 fails
    // both the port and the agreement.
    EXPECT_EQ(checks[c.check].Actual, c.actual) << c.what;
    EXPECT_EQ(checks[c.check].OK, c.ok) << c.what;
  }
}

// The gateway unit's part of the probe, word for word as instances have always been sent it: the
// state, then the sub-state without its "SubState=" prefix, each with a fallback.
TEST(AuditProbe, ServicePartIsTheFixedShellText) {
  // Stays empty when no part is named SERVICE, and the comparison then fails.
  std::string service;
  for (const ProbePart& p : auditProbeParts()) {
    if (p.name == "SERVICE") service = p.command;
  }
  // For a stopped unit is-active prints "inactive" and also exits with an error, so the fallback
  // adds "unknown" on a line of its own; the "service inactive" row above has that shape, and the
  // first line is the one that counts. The state of SubState is printed as "SubState=dead", and
  // the # expansion cuts the prefix off to leave "dead".
  EXPECT_EQ(service,
            "echo \"active=$(systemctl --user is-active openclaw-gateway.service 2>/dev/null || echo unknown)\" && "
            "(SUB=$(systemctl --user show openclaw-gateway.service --property=SubState 2>/dev/null) && "
            "echo \"sub=${SUB#SubState=}\" || echo 'sub=unknown')");
}

}  // namespace
}  // namespace vandu::audit
