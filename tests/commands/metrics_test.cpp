// `vandu metrics push` inside a sandbox (its own /tmp and loopback): the payload as the fake API
// receives it, the event-log entries it leaves, and the second request with the audit.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// Runs `metrics push` with a home directory, a systemctl and a service that the test controls,
// then reads back the requests and log files it produced. A test first writes home files, adds
// programs and registers the API's reply, and only then calls push, because the reply's
// include_security value decides whether a second request follows. Values are compared on parsed
// json, but that type sorts object keys, so key order is checked on the raw body through
// keysInOrder.
std::vector<std::string> keysInOrder(const std::string& body) {
  // The body's top-level keys in the order they were sent (ordered_json keeps it).
  std::vector<std::string> keys;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// The declaration order matters: api needs the address of box, and cli needs api.
struct PushBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  PushBench() {
    cli.options().inSandbox = &box;
    cli.home().write(".vandu/domain", "box.example.test\n");
    // The first matching pattern wins, so the gateway line must stand before the general is-active
    // line. A query for openclaw-gateway prints active, while one for another unit prints inactive
    // and exits 3, as systemctl does. Calls that match nothing, such as a restart, print nothing
    // and exit 0, so they count as successful.
    cli.bin().addScript("systemctl",
                        "case \"$*\" in\n"
                        "  *is-enabled*) echo enabled ;;\n"
                        "  *is-active*openclaw-gateway*) echo active ;;\n"
                        "  *is-active*) echo inactive; exit 3 ;;\n"
                        "esac");
  }
  // The extra arguments go after the subcommand: push({"--silent"}) runs `metrics push --silent`.
  RunResult push(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"metrics", "push"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  }
};

TEST(MetricsPush, SparseMachinePayloadKeysAndOrder) {
  VANDU_REQUIRE_SANDBOX();
  PushBench b;
  // With include_security false the push must stop after one request, which the count below
  // checks.
  b.api.on("POST", "/api/v1/my/metrics", 200, json{{"status", "ok"}, {"include_security", false}});
  RunResult r = b.push();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("✓ Metrics pushed \\(cpu=[0-9]+% mem=[0-9]+% disk=[0-9]+% gw=active fixes=0\\)\n"));
  ASSERT_EQ(b.api.count("POST", "/api/v1/my/metrics"), 1u);
  auto sent = b.api.last("POST", "/api/v1/my/metrics");
  // The whole list is compared, so an optional key sent without data behind it fails the test just
  // as a missing or misplaced key does.
  EXPECT_EQ(keysInOrder(sent.body),
            (std::vector<std::string>{"instance_domain", "cli_version", "cpu_usage", "memory_usage", "disk_usage",
                                      "gateway_status", "gateway_active", "openclaw_version", "messages_today",
                                      "messages_7d", "sessions_total", "gateway_restart_count_24h",
                                      "repair_events_warn_24h"}));
  json j = sent.json();
  EXPECT_EQ(j["instance_domain"], "box.example.test");
  EXPECT_EQ(j["gateway_active"], true);
  EXPECT_EQ(j["openclaw_version"], "unknown");
  EXPECT_EQ(j["messages_today"], 0);
  EXPECT_EQ(j["sessions_total"], 0);
  for (const char* k : {"cpu_usage", "memory_usage", "disk_usage"}) {
    double v = j[k].get<double>();
    EXPECT_GE(v, 0.0) << k;
    EXPECT_LE(v, 100.0) << k;
    // Ten times a value with one decimal is a whole number: 37.5 gives 375 and passes, while 37.25
    // gives 372.5, which rounds to 373 and fails. The DOUBLE_EQ comparison absorbs tiny
    // floating-point errors.
    EXPECT_DOUBLE_EQ(v * 10, std::round(v * 10)) << k << " has one decimal";
  }
  // The health pulse is in the event log of the sandbox's /tmp.
  std::string date = base::formatClock(base::inUTC(base::now()), "%Y-%m-%d");
  std::string pulse = readFile(b.box.path("/tmp/openclaw/gateway-health-" + date + ".log"));
  // The log holds one JSON object per line, so only the text before the first newline is parsed.
  json entry = json::parse(pulse.substr(0, pulse.find('\n')));
  EXPECT_EQ(entry["event"], "health_pulse");
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["data"]["gateway_status"], "active");
  EXPECT_FALSE(entry["data"].contains("channels"));
  EXPECT_FALSE(entry.contains("session"));
}

TEST(MetricsPush, FullPayloadRedactionFixesAndSecurityFollowUp) {
  VANDU_REQUIRE_SANDBOX();
  PushBench b;
  auto& home = b.cli.home();
  // The two channels differ on purpose: telegram is disabled, and vanduchat has no enabled key,
  // yet it is expected as connected. A channel thus counts as on unless its config turns it off.
  home.write(".openclaw/openclaw.json",
             R"({"channels":{"telegram":{"botToken":"123:abc","enabled":false},"vanduchat":{}},)"
             R"("models":{"providers":{"vandu":{"apiKey":"k","maxTokens":{"a":1},"name":"v"}}}})");
  // Each pattern matches the full argument string. The WARN line from the audit is what becomes
  // the status "warn" in the second request.
  home.write(".npm-global/bin/openclaw",
             "#!/bin/bash\ncase \"$*\" in\n"
             "  --version) echo 'OpenClaw 2026.5.7 (abc)' ;;\n"
             "  'status --json') echo '{\"gateway\":{\"reachable\":true,\"connectLatencyMs\":12},"
             "\"heartbeat\":{\"state\":\"ok\"}}' ;;\n"
             "  'security audit') echo 'WARN: one issue' ;;\n"
             "esac\n",
             0755);
  home.write(".npm-global/lib/node_modules/openclaw/dist/a.js", "x = 'Quintarel/openclaw'\n");
  // The spaces around the tag show that it is trimmed, since "v1" is expected in the payload.
  home.write(".npm-global/lib/node_modules/openclaw/dist/vandu-release.json", R"({"tag":" v1 "})");
  home.write(".vandu/home/user-apps.json",
             R"([{"slug":"notes","name":"Notes","icon":"N","color":"blue","order":0,"visible_on_home":true,"created_at":"2026-01-01T00:00:00Z"}])");
  // The totals are sums over both languages: 100 + 5 = 105 lines and 3 + 1 = 4 files. The
  // breakdown uses the language names in lower case.
  b.cli.bin().add("scc", {.out = R"([{"Name":"Go","Code":100,"Count":3},{"Name":"Markdown","Code":5,"Count":1}])"});
  // One stale offset file: removed, gateway restarted, reported as a fix.
  home.write(".openclaw/telegram/update-offset-1.json", "{}");
  // Must follow the write, which would set the modification time back to now. Two days is past the
  // 24-hour limit named in the fix message.
  ASSERT_EQ(runProgram("touch", {"-d", "2 days ago", home.path(".openclaw/telegram/update-offset-1.json")}).exitCode, 0);
  b.api.on("POST", "/api/v1/my/metrics", 200, json{{"status", "ok"}, {"include_security", true}});

  RunResult r = b.push({"--silent"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
  auto sent = b.api.find("POST", "/api/v1/my/metrics");
  ASSERT_EQ(sent.size(), 2u);
  json first = sent[0].json(), second = sent[1].json();
  EXPECT_FALSE(first.contains("security_audit_status"));
  EXPECT_EQ(second["security_audit_status"], "warn");
  EXPECT_EQ(second["security_audit_output"], "WARN: one issue");
  second.erase("security_audit_status");
  second.erase("security_audit_output");
  // Holds only after the two audit keys are erased. Object equality ignores key order, so the
  // order is checked separately below.
  EXPECT_EQ(second, first) << "every other key unchanged";

  EXPECT_EQ(first["openclaw_version"], "OpenClaw 2026.5.7 (abc)");
  EXPECT_EQ(first["openclaw_install_source"], "fork");
  EXPECT_EQ(first["openclaw_release_tag"], "v1");
  EXPECT_EQ(first["openclaw_gateway_reachable"], true);
  EXPECT_EQ(first["openclaw_gateway_latency_ms"], 12);
  EXPECT_EQ(first["openclaw_heartbeat_state"], "ok");
  EXPECT_FALSE(first.contains("openclaw_service_state"));
  EXPECT_EQ(first["connected_channels"], json::array({"vanduchat"}));
  EXPECT_EQ(first["lines_of_code"], 105);
  EXPECT_EQ(first["code_files_count"], 4);
  EXPECT_EQ(first["loc_breakdown"], (json{{"go", {{"loc", 100}, {"files", 3}}}, {"markdown", {{"loc", 5}, {"files", 1}}}}));
  EXPECT_EQ(first["auto_fixes"], json::array({"Removed 1 stale offset files (>24h) + restarted gateway"}));
  // A count of 1 means the fix and its restart ran before the payload was put together.
  EXPECT_EQ(first["gateway_restart_count_24h"], 1) << "the restart this push made";
  EXPECT_TRUE(first.contains("last_gateway_restart_at"));
  const json& providers = first["openclaw_config"]["models"]["providers"]["vandu"];
  EXPECT_EQ(providers["apiKey"], "[REDACTED]");
  EXPECT_EQ(providers["maxTokens"], "[REDACTED]") << "substring match replaces the whole value";
  EXPECT_EQ(providers["name"], "v");
  EXPECT_EQ(first["openclaw_config"]["channels"]["telegram"]["botToken"], "[REDACTED]");
  EXPECT_EQ(first["custom_apps"], json::parse(R"([{"slug":"notes","name":"Notes","icon":"N","color":"blue","order":0,"visible_on_home":true,"created_at":"2026-01-01T00:00:00Z"}])"));
  EXPECT_FALSE(home.exists(".openclaw/telegram/update-offset-1.json"));
  // The second body is used because only that one carries the audit keys.
  auto keys = keysInOrder(sent[1].body);
  // A missing key yields keys.size(), so a comparison fails when its left key is absent. The
  // right-hand keys are already shown to be present by the value checks above.
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("loc_breakdown"), pos("connected_channels"));
  EXPECT_LT(pos("security_audit_output"), pos("auto_fixes"));
  EXPECT_LT(pos("openclaw_config"), pos("custom_apps"));
  EXPECT_EQ(keys.back(), "custom_apps");

  std::string date = base::formatClock(base::inUTC(base::now()), "%Y-%m-%d");
  std::string repairs = readFile(b.box.path("/tmp/openclaw/repair-events-" + date + ".log"));
  // Matching raw text also pins the order of event, level and data within the log entry.
  EXPECT_THAT(repairs, HasSubstr(R"("event":"auto_fix","level":"info","data":{"description":"Removed 1 stale)"));
  EXPECT_THAT(repairs, HasSubstr(R"("event":"gateway_restart_ok")"));
}

TEST(MetricsPush, FailuresAndTheSecurityWarning) {
  VANDU_REQUIRE_SANDBOX();
  {
    PushBench b;
    // Replaces the domain written by the constructor. A file with only whitespace counts as no
    // domain, and the push stops before any request.
    b.cli.home().write(".vandu/domain", "  \n");
    RunResult r = b.push();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("\nno domain found in ~/.vandu/domain\n"));
    EXPECT_TRUE(b.api.find("POST", "/api/v1/my/metrics").empty());
  }
  {
    PushBench b;
    // A rejected push exits 4, unlike the 1 for a missing domain, and --silent does not hide the
    // error.
    b.api.on("POST", "/api/v1/my/metrics", 422, json{{"error", "bad"}});
    RunResult r = b.push({"--silent"});
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_THAT(r.err, HasSubstr("\npush metrics: post metrics: "));
    std::string date = base::formatClock(base::inUTC(base::now()), "%Y-%m-%d");
    EXPECT_TRUE(fileExists(b.box.path("/tmp/openclaw/gateway-health-" + date + ".log"))) << "logged before sending";
  }
  {
    PushBench b;
    // The replies are used in order: the first push succeeds and asks for the audit, then the
    // second gets a 500. The metrics have arrived by then, so the exit code stays 0 and the
    // failure is only a warning, printed on stdout despite --silent.
    b.api.onSequence("POST", "/api/v1/my/metrics",
                     {Reply::json(200, {{"include_security", true}}), Reply::json(500, {{"error", "down"}})});
    RunResult r = b.push({"--silent"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, ::testing::StartsWith("! Security push failed: post metrics: "));
  }
}

}  // namespace
}  // namespace vandu::commands
