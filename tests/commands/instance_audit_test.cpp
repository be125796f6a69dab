// `instance audit`: version normalising, the report (golden text and JSON) of a remote audit, its failure path, and a local audit run
// for real inside the test sandbox with fake systemctl and openclaw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/instance/instance_audit.hpp"
#include "probe_view_fixtures.hpp"
#include "version/compare.hpp"

namespace vandu::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using probetest::jq;
using probetest::kInstanceID;
using probetest::ProbeBench;

// Checks the audit from its version parser up to whole command runs. The remote tests hand the
// command a canned probe text, split by marker lines, and compare the table or the JSON made from
// it, then look at the shell command that was sent. The local tests run that probe for real in a
// sandbox, with files in a temporary home and fake programs supplying the values. In both forms
// the expected version comes from a separate API request, whose failure changes one row but does
// not end the command.
TEST(NormalizeVersion, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Several removals add up: "openclaw/v1.2.3 linux x64" loses the program name, then the v, then
  // all that follows the first blank. Input made of white space alone gives an empty text.
  const Case cases[] = {
      {"v1.2.3", "1.2.3"},
      {"openclaw 1.2.3", "1.2.3"},
      {"openclaw/v1.2.3 linux x64", "1.2.3"},
      {"OpenClaw 1.2.3 (abc1234)", "1.2.3"},
      {"  1.2.3\n", "1.2.3"},
      {" \t\n", ""},
      {"OpenClaw openclaw/v1.2.3", "1.2.3"},  // each prefix once, in order
      {"vv1", "v1"},                          // one leading v only
  };
  for (const Case& c : cases) EXPECT_EQ(version::normalizeVersion(c.in), c.want) << c.in;
}

// A remote probe answer with several problems; the routes come from the workspace Caddyfile.
const std::string kAuditOutput = R"(---OPENCLAW_VERSION---
OpenClaw 2026.4.1 (abc1234)
---CONFIG---
port=3001
bind=loopback
---PORTS---
LISTEN 0 511 127.0.0.1:3001 0.0.0.0:* users:(("openclaw-gatewa",pid=4321,fd=21))
LISTEN 0 511 0.0.0.0:3000 0.0.0.0:* users:(("caddy",pid=99,fd=7))
LISTEN 0 511 [::]:3000 [::]:* users:(("caddy",pid=99,fd=8))
---GATEWAY_PID---
4321 openclaw-gatewa node /usr/lib/openclaw/gateway.js --port 3001
---SERVICE_FILE---
3000
---GATEWAY_HEALTH---
http_code=000
fallback_port=3001
fallback_code=200
---CADDYFILE---
not found
---WORKSPACE_CADDYFILE---
box.example {
    reverse_proxy localhost:3000
}
---DOCTOR---
Doctor changes applied
---SERVICE---
active=active
sub=running
---TRANSCRIPTION---
enabled=False
echoTranscript=False
hasAuthProfile=True
---END---
)";

// The columns are 24, 18 and 20 characters wide after an indent of two, and the rows of the golden
// report have to line up with them.
const std::string kHeader =
    "  CHECK                   EXPECTED          ACTUAL              STATUS\n"
    "  ─────────────────────────────────────────────────────────────────────\n";

struct AuditBench : ProbeBench {
  // The given text becomes the answer of the probe. Tests can register another answer for a path
  // after construction, as the ones with a failing version or exec request do.
  explicit AuditBench(const std::string& out) : ProbeBench(out) {
    // The list lets the command turn the name "box" into the instance ID that the exec path needs.
    api.on("GET", "/api/v1/instances", 200,
           nlohmann::json::array({{{"id", kInstanceID}, {"name", "box"}, {"status", "running"}}}));
    // The supported version carries a leading v and the probed one does not. The report prints it
    // as sent, yet the row is OK, so the comparison has to work on normalised versions.
    api.on("GET", "/api/v1/version", 200, R"({"revision":"r1","supported_openclaw_version":"v2026.4.1"})");
  }
};

TEST(InstanceAudit, RemoteReportGolden) {
  AuditBench b(kAuditOutput);
  auto r = b.cli.run({"instance", "audit", "box", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Six rows fail: port, owner, consistency, health, config and transcription, which gives the
  // count in the closing line. The health text is 34 characters long in a column of 20, so no
  // blank is left before its status. The route at the end comes from the workspace Caddyfile,
  // because the section for the other one says "not found".
  EXPECT_EQ(r.out,
            "Auditing instance...\n"
            "\nInstance Audit — box\n"
            "═══════════════════════════════════════════════════════════\n\n" +
                kHeader +
                "  OpenClaw version        v2026.4.1         2026.4.1            ✓ OK\n"
                "  Gateway port            3000              3001                ✗ MISMATCH\n"
                "  → Run: vandu instance magic-fix <name>  (sets port to 3000)\n"
                "  Port 3000 owner         openclaw-gateway  caddy (pid 99)      ✗ MISMATCH\n"
                "  → Stop the process using port 3000, then: systemctl --user restart openclaw-gateway.service\n"
                "  Port consistency        all 3000          config:3001         ✗ MISMATCH\n"
                "  → Run: vandu instance magic-fix <name>  (aligns config, service file, and Caddyfile to port 3000)\n"
                "  Gateway service         active            active              ✓ OK\n"
                "  Gateway health          200               unreachable on :3000 (ok on :3001)✗ MISMATCH\n"
                "  → Run: systemctl --user restart openclaw-gateway.service  (if port conflict, fix that first)\n"
                "  Config validation       valid             errors found        ✗ MISMATCH\n"
                "  → Run: openclaw doctor --fix\n"
                "  Voice transcription     enabled           disabled            ✗ MISMATCH\n"
                "  → Run: vandu setup transcription enable <name>\n"
                "  Transcription auth      present           present             ✓ OK\n"
                "\n"
                "  6 issue(s) detected — fix commands shown above.\n"
                "\n"
                "  Caddyfile routes (for reference):\n"
                "    reverse_proxy localhost:3000\n"
                "\n");
  nlohmann::json sent = b.sentExec();
  EXPECT_EQ(sent["timeout"], 60);
  const std::string cmd = sent["command"];
  // The markers in order, and the step texts the report depends on.
  std::size_t pos = 0;
  // Each search begins where the previous marker was found, so the markers must also come in this
  // order. The quote and dashes around the name keep CADDYFILE from matching inside
  // WORKSPACE_CADDYFILE, and SERVICE from matching SERVICE_FILE.
  for (const char* marker : {"OPENCLAW_VERSION", "CONFIG", "PORTS", "GATEWAY_PID", "SERVICE_FILE",
                             "GATEWAY_HEALTH", "CADDYFILE", "WORKSPACE_CADDYFILE", "DOCTOR",
                             "SERVICE", "TRANSCRIPTION", "END"}) {
    std::size_t at = cmd.find(std::string("echo '---") + marker + "---'", pos);
    ASSERT_NE(at, std::string::npos) << marker;
    pos = at;
  }
  // The fallbacks behind || matter as much as the commands: they let a step that finds nothing
  // succeed, and some put a readable text into its section. The second grep removes the search's
  // own process from the list.
  for (const char* step :
       {"(ss -tlnp 2>/dev/null | grep LISTEN || true)",
        "(ps -eo pid,comm,args 2>/dev/null | grep 'openclaw' | grep -v grep || echo 'no gateway process')",
        "(cat ~/Caddyfile 2>/dev/null || echo 'not found')",
        "(cat ~/.openclaw/workspace/caddy/Caddyfile 2>/dev/null || echo 'not found')",
        "(openclaw doctor 2>&1 || true)", "systemctl --user is-active openclaw-gateway.service",
        "systemctl --user show openclaw-gateway.service --property=SubState",
        "-w '%{http_code}' --max-time 3", "openai:vandu-transcription"}) {
    EXPECT_THAT(cmd, HasSubstr(step));
  }
}

TEST(InstanceAudit, AllPassingEndsWithTheGreenSentenceAndNoRoutes) {
  std::string out = kAuditOutput;
  // Replaces the first occurrence only. If the text is not found, replace gets an invalid position
  // and throws, so an edit of the shared probe text that breaks a swap is noticed.
  auto swap = [&](const std::string& from, const std::string& to) { out.replace(out.find(from), from.size(), to); };
  // The first match is the one in the config section. The same letters occur again inside
  // fallback_port=3001, which the swap of the health lines removes.
  swap("port=3001", "port=3000");
  // Port 3000 has an IPv4 and an IPv6 listener, so both owners are changed. A process named node
  // is accepted as the gateway.
  swap("0.0.0.0:3000 0.0.0.0:* users:((\"caddy\",pid=99", "0.0.0.0:3000 0.0.0.0:* users:((\"node\",pid=99");
  swap("[::]:3000 [::]:* users:((\"caddy\"", "[::]:3000 [::]:* users:((\"node\"");
  swap("http_code=000\nfallback_port=3001\nfallback_code=200", "http_code=200");
  swap("Doctor changes applied", "No issues");
  swap("enabled=False", "enabled=True");
  AuditBench b(out);
  auto r = b.cli.run({"instance", "audit", "box", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  Transcription auth      present           present             ✓ OK\n"
                               "\n"
                               "  All checks passed — your instance is healthy.\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("MISMATCH")));
  // The probe text still contains the route, so its absence here shows that the list is printed
  // only along with problems.
  EXPECT_THAT(r.out, Not(HasSubstr("Caddyfile routes")));
}

TEST(InstanceAudit, JSONForm) {
  AuditBench b(kAuditOutput);
  auto r = b.cli.run({"instance", "audit", "box", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Declared field order (jq keeps it with keys_unsorted), optional fields present here.
  EXPECT_EQ(jq(r.out, {"-c", "keys_unsorted"}),
            R"(["openclaw_version","supported_openclaw_version","config_port","config_bind","service_active","service_sub","health_code","gateway_pid","gateway_args","service_file_port","fallback_port","fallback_code","port_owners","caddy_routes","doctor_output","doctor_valid","has_caddyfile","transcription_enabled","transcription_echo","transcription_auth"])");
  // The two listeners on port 3000 merge into one entry. The name "openclaw-gatewa" is what the
  // kernel keeps of a longer process name, 15 characters, and it is passed on uncompleted.
  EXPECT_EQ(jq(r.out, {"-c", ".port_owners"}),
            R"j({"3000":"caddy (pid 99)","3001":"openclaw-gatewa (pid 4321)"})j");
  // The installed version is normalised while the supported one stays as sent. Health codes and
  // ports are texts, which is how "000" keeps its zeros.
  EXPECT_EQ(jq(r.out, {"-c", "[.openclaw_version, .supported_openclaw_version, .health_code, .fallback_port, .doctor_valid, .has_caddyfile, .caddy_routes]"}),
            R"(["2026.4.1","v2026.4.1","000","3001",false,true,["reverse_proxy localhost:3000"]])");
  EXPECT_EQ(jq(r.out, {"-r", ".gateway_args"}), "node /usr/lib/openclaw/gateway.js --port 3001");
}

TEST(InstanceAudit, JSONOfAnEmptyProbeAndAFailedVersionRequest) {
  // With no sections at all, each required field falls back to a default: "unknown", an empty
  // text, "000", false or an empty object. Optional fields, such as the gateway process and the
  // supported version, are left out of the document.
  AuditBench b("---END---\n");
  b.api.on("GET", "/api/v1/version", 500, R"({"error":"down"})");
  auto r = b.cli.run({"instance", "audit", "box", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(jq(r.out, {"-c", "."}),
            R"({"openclaw_version":"unknown","config_port":"unknown","config_bind":"","service_active":"unknown","service_sub":"","health_code":"000","port_owners":{},"doctor_valid":false,"has_caddyfile":false,"transcription_enabled":"unknown","transcription_echo":"unknown","transcription_auth":"unknown"})");
  // The same answers shown as a table: an expected version that could not be fetched counts as a
  // mismatch and gets a hint of its own.
  auto view = b.cli.run({"instance", "audit", "box", "--no-color"});
  EXPECT_THAT(view.out, HasSubstr("  OpenClaw version        (could not fetch) unknown             ✗ MISMATCH\n"
                                  "  → Check API connectivity; run: vandu instance update-openclaw <name>\n"));
  EXPECT_THAT(view.out, HasSubstr("  8 issue(s) detected"));
}

TEST(InstanceAudit, FailedExec) {
  AuditBench b("");
  // The 404 decides the exit code, 3, and the message is wrapped. The progress line is on standard
  // output already, since it is printed before the request.
  b.api.on("POST", probetest::kExecPath, 404, R"({"error":"gone"})");
  auto r = b.cli.run({"instance", "audit", "box", "--no-color"});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_THAT(r.err, HasSubstr("failed to audit instance: "));
  EXPECT_EQ(r.out, "Auditing instance...\n");
}

// The local form, run for real: bash, python3, ss, ps, grep and curl of this machine inside a
// private network and /tmp, with systemctl faked on PATH and openclaw in ~/.local/bin (which
// the audit itself puts first on the search path).
TEST(InstanceAudit, LocalRunInTheSandbox) {
  VANDU_REQUIRE_SANDBOX();
  // Locals are destroyed in reverse order, so the sandbox, declared first, outlives the API and
  // the runner that hold its address.
  bench::Sandbox box;
  bench::FakeAPI api({.sandbox = &box});
  testfix::answerAdminIdentity(api);
  api.on("GET", "/api/v1/version", 200, R"({"revision":"r1","supported_openclaw_version":"2026.4.1"})");
  bench::CliRunner cli(api);
  testfix::quietBackgroundChecks(cli);
  cli.options().inSandbox = &box;
  cli.bin().add("systemctl")
      .on("--user is-active openclaw-gateway.service", {.out = "active\n"})
      .on("--user show openclaw-gateway.service --property=SubState", {.out = "SubState=running\n"});
  auto& home = cli.home();
  // The script appends its arguments to a file before answering, which gives the test a record of
  // the calls and their order. It needs the executable mode to be run at all.
  home.write(".local/bin/openclaw",
             "#!/bin/bash\necho \"$*\" >> \"$HOME/openclaw-calls\"\n"
             "case \"$1\" in --version) echo 'OpenClaw 2026.4.1 (abc1234)';; doctor) echo 'Doctor: all good';; esac\n",
             0755);
  // The first label of this domain, "box", becomes the name in the report's title.
  home.write(".vandu/domain", "box.instances.example\n");
  // The echo setting is left out on purpose: the JSON check below expects it as "False", while the
  // enabled flag and the model come from here.
  home.write(".openclaw/openclaw.json",
             R"({"gateway":{"port":3000,"bind":"loopback"},"tools":{"media":{"audio":{"enabled":true,"models":[{"model":"whisper-1"}]}}}})");
  home.write(".openclaw/agents/main/agent/auth-profiles.json",
             R"({"profiles":{"openai:vandu-transcription":{"type":"api_key"}}})");
  // The service file's port is read from the --port argument of ExecStart. Together with the
  // config and the Caddyfile it makes the consistency row read "all 3000".
  home.write(".config/systemd/user/openclaw-gateway.service",
             "[Service]\nExecStart=/usr/bin/openclaw gateway --port 3000\n");
  home.write("Caddyfile", "box.instances.example {\n  reverse_proxy localhost:3000\n}\n");

  auto r = cli.run({"instance", "audit", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Only the part before the ruled line is compared exactly. The rows are then checked one by one.
  EXPECT_EQ(r.out.substr(0, r.out.find("  ─")),
            "Auditing local instance...\n"
            "\nInstance Audit — box\n"
            "═══════════════════════════════════════════════════════════\n\n"
            "  CHECK                   EXPECTED          ACTUAL              STATUS\n");
  // Nothing listens on port 3000 inside the private network, so the owner and health rows fail and
  // make up the two issues. The other rows pass on the files and fake programs set up above.
  for (const char* row : {
           "  OpenClaw version        2026.4.1          2026.4.1            ✓ OK\n",
           "  Gateway port            3000              3000                ✓ OK\n",
           "  Port 3000 owner         openclaw-gateway  not listening       ✗ MISMATCH\n",
           "  Port consistency        all 3000          all 3000            ✓ OK\n",
           "  Gateway service         active            active              ✓ OK\n",
           "  Gateway health          200               unreachable         ✗ MISMATCH\n",
           "  Config validation       valid             valid               ✓ OK\n",
           "  Voice transcription     enabled           enabled             ✓ OK\n",
           "  Transcription auth      present           present             ✓ OK\n",
           "  2 issue(s) detected — fix commands shown above.\n",
           "  Caddyfile routes (for reference):\n    reverse_proxy localhost:3000\n\n"}) {
    EXPECT_THAT(r.out, HasSubstr(row));
  }
  // The call counts and logs are read before the second run, because that run would add its own
  // calls to them. No exec request may occur, since a local audit does its probing on this
  // machine.
  EXPECT_EQ(api.count("GET", "/api/v1/version"), 1u);
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/exec"), 0u);
  EXPECT_EQ(api.count("GET", "/api/v1/confirmations/*"), 0u);
  EXPECT_EQ(home.read("openclaw-calls"), "--version\ndoctor\n");
  EXPECT_THAT(cli.bin().calls("systemctl"),
              ElementsAre(ElementsAre("--user", "is-active", "openclaw-gateway.service"),
                          ElementsAre("--user", "show", "openclaw-gateway.service", "--property=SubState")));

  auto json = cli.run({"instance", "audit", "-o", "json", "--no-color"});
  ASSERT_EQ(json.exitCode, 0) << json;
  // The transcription flags are the texts "True" and "False" as the probe prints them, whereas
  // doctor_valid is a real boolean.
  EXPECT_EQ(jq(json.out, {"-c", "[.openclaw_version, .config_port, .config_bind, .service_active, .service_sub, .health_code, .service_file_port, .doctor_output, .doctor_valid, .caddy_routes, .transcription_enabled, .transcription_echo, .transcription_model, .transcription_auth]"}),
            R"(["2026.4.1","3000","loopback","active","running","000","3000","Doctor: all good",true,["reverse_proxy localhost:3000"],"True","False","whisper-1","True"])");
  // The jq operator // supplies "none" when the key is absent, so a port without a listener has no
  // entry rather than an empty one.
  EXPECT_EQ(jq(json.out, {"-r", ".port_owners[\"3000\"] // \"none\""}), "none");
}

TEST(InstanceAudit, LocalDisplayNameWithoutDomainFileAndAFailingShell) {
  // Without ~/.vandu/domain the report is titled "local"; a probe that cannot start fails the
  // command with the wrapped error.
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  bench::FakeAPI api({.sandbox = &box});
  testfix::answerAdminIdentity(api);
  api.on("GET", "/api/v1/version", 500, R"({"error":"down"})");
  bench::CliRunner cli(api);
  testfix::quietBackgroundChecks(cli);
  cli.options().inSandbox = &box;
  // Both programs exist but fail, and the first run still ends with 0: a failing step costs its
  // value, not the audit.
  cli.bin().add("systemctl", {.exitCode = 1});
  cli.bin().add("openclaw", {.exitCode = 1});
  auto r = cli.run({"instance", "audit", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\nInstance Audit — local\n"));

  // Added after the first run, which therefore used the real shell. Now the shell that runs the
  // probe ends with 3; that number appears in the message, while the command itself exits with 1.
  cli.bin().add("bash", {.exitCode = 3});
  auto failed = cli.run({"instance", "audit", "--no-color"});
  EXPECT_EQ(failed.exitCode, 1) << failed;
  EXPECT_THAT(failed.err, HasSubstr("failed to audit local instance: exit status 3"));
}

}  // namespace
}  // namespace vandu::commands
