// The magic-fix routine run in this process against a temporary home with fake systemctl, curl,
// openclaw and journalctl: what each run reports and counts, what it restarts, and what it logs.
#include "repair/magic_fix.hpp"

#include <filesystem>
#include <sstream>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/re.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/host_bench.hpp"
#include "support/app_database.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::repair {

using caddy::standardCaddyfile;
namespace {

using namespace vandu::host::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The default state is a healthy instance, so each test changes only the part it is about. The
// member order matters: sd is built on env.bin, so env has to come before it.
struct MagicFixBench {
  HostEnv env;
  FakeSystemd sd{env.bin};
  FakeAPI api;
  TempDir logs{"events"};
  // Holds the reports of the latest run only, since run() clears it first.
  std::vector<stepResult> reports;

  // The files agree with one another: the Caddyfile and the gateway unit both use port 3000, and
  // api-url points at the fake API, so a run that changes nothing finds no issue.
  MagicFixBench() {
    api.on("GET", "/api/v1/ai/auth_check", 204, "");
    writeFile(env.path(".vandu/domain"), "box.example\n");
    writeFile(env.path(".vandu/api-key"), "K\n");
    writeFile(env.path(".vandu/api-url"), api.url() + "\n");
    writeFile(env.path("Caddyfile"), standardCaddyfile(3000, false));
    // A unit with no [Install] section at all still passes as whole. Only one that breaks off
    // inside that section, or that has no ExecStart, is called incomplete in the reinstall test.
    writeFile(env.path(".config/systemd/user/openclaw-gateway.service"),
              "[Service]\nExecStart=/usr/bin/node /x/dist/index.js gateway --port 3000\n");
    writeFile(env.path(".config/systemd/user/caddy.service"), "[Service]\nExecStart=/usr/bin/caddy run\n");
    sd.setActive("openclaw-gateway.service", {"active"});
    sd.setActive("caddy.service", {"active"});
    // The gateway answers HTTP and the chat route upgrades; Telegram is never asked here.
    env.bin.add("curl", {.out = "101"});
    env.bin.add("openclaw");
    // Shows up in a report only when the gateway does not become active; a healthy run has no
    // gateway_journal step.
    env.bin.add("journalctl", {.out = "gateway: fatal error\n"});
  }

  // May be called several times on one bench: the home, the fake programs and their recorded calls
  // carry over from run to run, while the reports start afresh.
  MagicFixSummary run(MagicFixServices services = {}) {
    reports.clear();
    MagicFixOptions o;
    o.home = env.home();
    o.services = std::move(services);
    // The waits asked of this clock are recorded in env.slept, where a test can compare them one
    // by one.
    o.clock = env.clock();
    o.eventLogDir = logs.path();
    return runLocalMagicFix(o, [&](const stepResult& r) { reports.push_back(r); });
  }

  std::vector<std::string> steps() const {
    std::vector<std::string> s;
    for (const auto& r : reports) s.push_back(r.Step);
    return s;
  }
  // Gives the first report of that step, and throws with the step's name when there is none, so a
  // missing step fails the test with a clear reason. The reference points into reports and is dead
  // after the next run().
  const stepResult& report(const std::string& step) const {
    for (const auto& r : reports) {
      if (r.Step == step) return r;
    }
    throw std::runtime_error("no report for " + step);
  }
  // Compares the whole argument list, so a restart of Caddy or a plain start of the gateway does
  // not count.
  bool gatewayRestarted() const {
    for (const auto& c : sd.calls()) {
      if (c == std::vector<std::string>{"--user", "restart", "openclaw-gateway.service"}) return true;
    }
    return false;
  }
};

// Stands in for the three config services. With changed true the regeneration is the one source of
// an issue, because the other two answer false, which means they had nothing to alter.
MagicFixServices configServices(bool changed) {
  MagicFixServices s;
  s.regenerateConfig = [changed](const std::string&) { return ConfigRegenResult{"", "", changed}; };
  s.forceTtsAutoOff = [](const std::string&) { return false; };
  s.forceHeartbeatLightContextTrue = [](const std::string&) { return false; };
  return s;
}

TEST(MagicFix, ReportsEveryStepInOrderAndLogsEachReport) {
  MagicFixBench b;
  MagicFixSummary s = b.run(configServices(true));
  // The full list is compared, so a step that is added, dropped or moved fails here.
  // service_install and gateway_journal are absent because they are reported only when the unit is
  // reinstalled or the gateway stays down.
  EXPECT_EQ(b.steps(),
            (std::vector<std::string>{"cli_update", "openclaw_version", "unit_self_heal", "openclaw_modules",
                                      "openclaw_auto_update", "doctor_fix", "domain_file", "config_fix", "tts_auto",
                                      "heartbeat_light_context", "post_regen_doctor", "config_stamp", "system_caddy",
                                      "caddyfile_fix", "caddy_active", "custom_domains", "clear_offsets",
                                      "session_reset", "service_fix", "workspace_templates", "plugin_runtime_deps",
                                      "gateway_restart", "gateway_status", "gateway_http", "chat_route",
                                      "webhook_clear", "ai_auth"}));
  EXPECT_EQ(b.report("cli_update").Message, "CLI update check completed");
  // A skipped step still gets its report but is not an issue: the count below stays at 1.
  EXPECT_EQ(b.report("unit_self_heal").Status, "skipped");
  EXPECT_EQ(b.report("unit_self_heal").Message, "The gateway unit self-heal is not available in this build");
  EXPECT_EQ(b.report("config_fix").Status, "fixed");
  EXPECT_EQ(b.report("gateway_restart").Message, "Gateway restart triggered");
  EXPECT_EQ(b.report("chat_route").Message, "Chat route working (local Caddy → gateway, HTTP 101)");
  EXPECT_EQ(b.report("ai_auth").Status, "ok");
  // The one issue is config_fix. Its status "fixed" adds to both counters, whereas an "error" adds
  // to IssuesFound alone, as the config error test shows.
  EXPECT_EQ(s.IssuesFound, 1);
  EXPECT_EQ(s.IssuesFixed, 1);
  EXPECT_EQ(s.Message, "Repair complete — 1 issue(s) found, 1 fixed.");
  EXPECT_TRUE(b.gatewayRestarted());
  EXPECT_THAT(b.sd.calls(), Contains(ElementsAre("--user", "daemon-reload")));

  // One event-log entry per report, in the same order.
  std::vector<std::string> lines;
  // The log folder is separate from the temporary home, so whatever lies in it was written by this
  // run.
  for (const auto& f : std::filesystem::directory_iterator(b.logs.path())) {
    EXPECT_THAT(f.path().filename().string(), ::testing::StartsWith("repair-events-"));
    std::istringstream in(readFile(f.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // Has to be an ASSERT: lines[0] is read next, and an empty log would otherwise be indexed.
  ASSERT_EQ(lines.size(), b.reports.size());
  auto first = base::parseJSON(lines[0]);
  EXPECT_EQ(first["event"], "repair_cli_update");
  EXPECT_EQ(first["level"], "info");
  // The data object is compared whole, so an extra key would fail as well. The session key must be
  // left out altogether, not written as null or empty.
  EXPECT_EQ(first["data"], (nlohmann::json{{"message", "CLI update check completed"}, {"status", "ok"}}));
  EXPECT_FALSE(first.contains("session"));
}

// Differs from the test before only in the flag given to configServices. That alone turns
// config_fix from "fixed" to "ok" and the gateway restart from triggered to skipped.
TEST(MagicFix, AHealthyInstanceCountsNoIssueAndRestartsNothing) {
  MagicFixBench b;
  MagicFixSummary s = b.run(configServices(false));
  EXPECT_EQ(b.report("config_fix").Status, "ok");
  EXPECT_EQ(b.report("config_fix").Message, "openclaw.json already matches the canonical template");
  EXPECT_EQ(b.report("gateway_restart").Status, "skipped");
  EXPECT_EQ(s.IssuesFound, 0);
  EXPECT_FALSE(b.gatewayRestarted());
}

// Covers both ways a service can fail: by a reason in its result and by an exception. Either one
// becomes a report of its step, and the run goes on to the later steps.
TEST(MagicFix, ConfigErrorsAreReportedWithTheirStage) {
  MagicFixBench b;
  MagicFixServices svc = configServices(false);
  // A text in the first field means the inputs could not be read; the report puts it after "cannot
  // read config inputs: ".
  svc.regenerateConfig = [](const std::string&) { return ConfigRegenResult{"missing ~/.vandu/api-key", "", false}; };
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a service that returns bool.
  svc.forceTtsAutoOff = [](const std::string&) -> bool { throw Error("parse config: bad"); };
  MagicFixSummary s = b.run(svc);
  EXPECT_EQ(b.report("config_fix").Message, "cannot read config inputs: missing ~/.vandu/api-key");
  EXPECT_EQ(b.report("tts_auto").Message, "could not set tts.auto=off: parse config: bad");
  // Two failed steps give two issues found and none fixed; the healthy rest of the bench adds
  // nothing.
  EXPECT_EQ(s.IssuesFound, 2);
  EXPECT_EQ(s.IssuesFixed, 0);
}

// The fake installer never writes a unit, so "ok" can come only from its exit status and not from
// looking for the file afterwards.
TEST(MagicFix, ServiceFileReinstallIsJudgedByItsExitStatus) {
  struct Case {
    const char* name;
    const char* unit;  // nullptr: missing
    FakeAnswer install;
    const char* fixMessage;
    const char* installStatus;
    const char* installMessage;
  };
  // The last row also fixes which output is quoted: of the two lines "npm warn x" and "systemd
  // unavailable", the report carries the last one, after the exit status.
  const Case cases[] = {
      {"missing, reinstalled", nullptr, {}, "Service file missing — reinstalling daemon (port 3000)...", "ok",
       "Daemon reinstalled"},
      {"stale, reinstalled", "ExecStart=openclaw start\n", {}, "Stale service file — reinstalling daemon (port 3000)...",
       "ok", "Daemon reinstalled with correct service file"},
      // Written part-way (a full disk): the file is there but is not a whole unit.
      {"cut inside [Install]", "[Service]\nExecStart=/usr/bin/node /x/dist/index.js gateway --port 3000\n\n[Install]\nWantedBy=defau",
       {}, "Service file incomplete — reinstalling daemon (port 3000)...", "ok", "Daemon reinstalled with correct service file"},
      {"cut before ExecStart", "[Unit]\nDescription=OpenClaw Gateway\n", {},
       "Service file incomplete — reinstalling daemon (port 3000)...", "ok", "Daemon reinstalled with correct service file"},
      {"missing, install fails", nullptr, {.out = "npm warn x\nsystemd unavailable\n", .exitCode = 1},
       "Service file missing — reinstalling daemon (port 3000)...", "error",
       "Daemon reinstall failed (exit status 1): systemd unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MagicFixBench b;
    const std::string unit = b.env.path(".config/systemd/user/openclaw-gateway.service");
    // The bench has already written a healthy unit, which must go first or the rows with no unit
    // would test the healthy case.
    std::filesystem::remove(unit);
    if (c.unit) writeFile(unit, c.unit);
    // The pattern covers the daemon install calls alone; other openclaw commands keep the bench's
    // answer.
    b.env.bin.program("openclaw").on("daemon install *", c.install);
    b.run(configServices(false));
    // Holds for the failing row too: service_fix tells why the daemon is reinstalled, and how that
    // went is told by service_install.
    EXPECT_EQ(b.report("service_fix").Status, "fixed");
    EXPECT_EQ(b.report("service_fix").Message, c.fixMessage);
    EXPECT_EQ(b.report("service_install").Status, c.installStatus);
    EXPECT_EQ(b.report("service_install").Message, c.installMessage);
    EXPECT_THAT(b.env.bin.calls("openclaw"), Contains(ElementsAre("daemon", "install", "--port", "3000", "--force")));
    // The fake installer writes nothing, so a stale unit is gone.
    EXPECT_FALSE(std::filesystem::exists(unit));
  }
}

TEST(MagicFix, AGatewayThatStaysDownIsNotProbedAndItsJournalIsShown) {
  MagicFixBench b;
  // Overrides the answer for the gateway alone, so Caddy still counts as active and the gateway is
  // the only thing that is down.
  b.sd.systemctl().on("--user is-active openclaw-gateway.service", {.out = "failed\n", .exitCode = 3});
  b.run(configServices(false));
  EXPECT_EQ(b.report("gateway_status").Message, "Gateway failed to become active");
  EXPECT_EQ(b.report("gateway_journal").Message, "Journal: gateway: fatal error\n");
  // The steps must be missing from the list, not reported as skipped or failed: with the gateway
  // down, a probe could say nothing new.
  EXPECT_THAT(b.steps(), Not(Contains("gateway_http")));
  EXPECT_THAT(b.steps(), Not(Contains("chat_route")));
  EXPECT_THAT(b.sd.calls(), Contains(ElementsAre("--user", "start", "openclaw-gateway.service")));
  // Five waits of 2 s and one of 5 s.
  std::vector<std::chrono::milliseconds> gateway(b.env.slept.end() - 6, b.env.slept.end());
  // Only the last six waits are compared, so waits of earlier steps do not matter. They add up to
  // 5 × 2 s + 5 s = 15 s.
  EXPECT_EQ(gateway, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2),
                                                             std::chrono::seconds(2), std::chrono::seconds(2),
                                                             std::chrono::seconds(2), std::chrono::seconds(5)}));
}

TEST(MagicFix, AnActiveTelegramWebhookIsClearedWithoutTheTokenOnACommandLine) {
  MagicFixBench b;
  writeFile(b.env.path(".openclaw/.env"), "TELEGRAM_BOT_TOKEN=123:abc-DEF\n");
  TempDir seen("curl");
  // The spaces around $* let the pattern find -K at any position. That branch takes curl's config
  // from stdin and appends it to one file, so both Telegram calls can be checked there.
  // getWebhookInfo is told of an active webhook and deleteWebhook gets an empty answer with status
  // 0; calls without -K are the local probes and get 101.
  b.env.bin.addScript("curl", "case \" $* \" in\n"
                              "  *\" -K \"*) line=$(cat); echo \"$line\" >> '" + seen.path("stdin") + "'\n"
                              "    case \"$line\" in *getWebhookInfo*) echo '{\"ok\":true,\"result\":{\"url\": \"https://hook.test/x\"}}' ;; esac ;;\n"
                              "  *) printf 101 ;;\n"
                              "esac\n");
  b.run(configServices(false));
  EXPECT_EQ(b.report("webhook_clear").Status, "fixed");
  EXPECT_EQ(b.report("webhook_clear").Message, "Cleared active webhook");
  EXPECT_THAT(readFile(seen.path("stdin")), HasSubstr("url = \"https://api.telegram.org/bot123:abc-DEF/getWebhookInfo\"\n"));
  EXPECT_THAT(readFile(seen.path("stdin")), HasSubstr("/bot123:abc-DEF/deleteWebhook\"\n"));
  // Arguments can be seen in the process list, while stdin cannot. The search is for the part
  // after the colon, so it also finds a token that was passed in pieces.
  for (const auto& call : b.env.bin.calls("curl")) {
    for (const auto& arg : call) EXPECT_THAT(arg, Not(HasSubstr("abc-DEF")));
  }
}

// The answers are matched as text, not parsed as JSON: no space or one space after the colon is
// accepted, and two spaces are not. An empty answer does not count as an active webhook.
TEST(MagicFix, WebhookAnswerForms) {
  EXPECT_TRUE(webhookAnswerShowsNone(R"({"url":""})"));
  EXPECT_TRUE(webhookAnswerShowsNone(R"({"url": ""})"));
  EXPECT_FALSE(webhookAnswerShowsNone(R"({"url":  ""})"));
  EXPECT_TRUE(webhookAnswerShowsActive(R"({"url":"https://x"})"));
  EXPECT_TRUE(webhookAnswerShowsActive(R"({"url": "http://x"})"));
  EXPECT_FALSE(webhookAnswerShowsActive(""));
}

// The chat-route check against the real Caddy, the real curl and a stand-in for the gateway on
// port 3000 (it refuses the probe's upgrade with a reason, as a WebSocket server refuses its
// short key): only the gateway's answer counts. Where no site takes Host localhost:3080, Caddy
// answers the probe itself with an empty HTTP 200, which the gateway never saw: not working, with
// the reason and what to change.
TEST(MagicFix, TheChatRouteCountsOnlyTheGatewaysAnswerNotCaddysEmptyOne) {
  // The test needs the fixed ports 3000 and 3080, which the sandbox's own network provides without
  // clashing with anything on the machine.
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  // Doubled braces are fmt's way to write one brace, so the single {} is the site address.
  // handle_path strips /gateway before proxying.
  const auto front = [](const char* address) {
    return fmt::format("{{\n    admin off\n}}\n{} {{\n    handle_path /gateway* {{\n        reverse_proxy 127.0.0.1:3000\n"
                       "    }}\n    reverse_proxy 127.0.0.1:3081\n}}\n",
                       address);
  };
  struct Case {
    const char* address;
    const char* status;
    const char* message;  // with the Caddyfile's path for {}
  };
  const Case cases[] = {
      {":3080", "ok", "Chat route working (local Caddy → gateway, HTTP 400)"},
      {"http://127.0.0.1:3080", "error",
       "Chat route not working: Caddy itself answered http://localhost:3080/gateway with an empty HTTP 200 (no site or "
       "route of {} takes that request), so it never reached the gateway — give the front's site an address that takes "
       "localhost:3080 (such as :3080) and a /gateway route to 127.0.0.1:3000"},
  };
  Sandbox box;
  FakeAPI gateway({.sandbox = &box, .port = 3000});
  // Registered for "/" because the request for /gateway arrives with that prefix removed.
  gateway.on("GET", "/", Reply::text(400, "Missing or invalid Sec-WebSocket-Key header"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MagicFixBench b;
    // Replaces the bench's canned 101 with the real curl; exec hands its exit status on unchanged.
    b.env.bin.addScript("curl", "exec /usr/bin/curl \"$@\"\n");
    writeFile(b.env.path("Caddyfile"), front(c.address));
    // Declared after the bench, so Caddy is stopped before its home is deleted, and port 3080 is
    // free again for the next row.
    NetProcess caddy(box, {"/usr/bin/caddy", "run", "--adapter", "caddyfile", "--config", b.env.path("Caddyfile")},
                     b.env.home());
    ASSERT_TRUE(bench::pollUntil(
        [&] { return bench::httpRequest("GET", "http://127.0.0.1:3080/gateway", "", {.sandbox = &box}).status == 400; },
        std::chrono::seconds(10), std::chrono::milliseconds(50)))
        << "Caddy never passed the gateway's answer on";
    box.inNetwork([&] { b.run(configServices(false)); });
    EXPECT_EQ(b.report("chat_route").Status, c.status);
    // The message is not known at compile time, hence fmt::runtime. The first row has no {} and
    // simply ignores the path.
    EXPECT_EQ(b.report("chat_route").Message, fmt::format(fmt::runtime(c.message), b.env.path("Caddyfile")));
  }
}

// A front written for Host 127.0.0.1:3080 alone, under the real Caddy, the real curl and stand-ins
// for the gateway (port 3000) and the web-chat plugin (port 42000): setup chat's step and
// magic-fix give one verdict. Neither adds its route (the file stays as it was) and both name the
// same change of the file; magic-fix's probe meets Caddy's own empty answer for localhost:3080.
// With that change made as printed, setup chat adds its route, magic-fix adds its own, and once
// Caddy has restarted, magic-fix says the chat route works and both routes answer both Hosts.
TEST(MagicFix, SetupChatAndMagicFixGiveOneVerdictOnAFrontForHost127001Alone) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  Sandbox box;
  FakeAPI gateway({.sandbox = &box, .port = 3000});
  gateway.on("GET", "/", Reply::text(400, "Missing or invalid Sec-WebSocket-Key header"));
  FakeAPI plugin({.sandbox = &box, .port = 42000});
  // Answers /x, not /vanduchat/x, so the last checks pass only if the added route strips its
  // prefix.
  plugin.on("GET", "/x", Reply::text(200, "plugin"));
  MagicFixBench b;
  b.env.bin.addScript("curl", "exec /usr/bin/curl \"$@\"\n");
  const std::string path = b.env.path("Caddyfile");
  const std::string ipOnly = "{\n\tadmin off\n}\nhttp://127.0.0.1:3080 {\n\thandle {\n\t\trespond \"home\"\n\t}\n}\n";
  writeFile(path, ipOnly);
  const auto get = [&](const std::string& host, const std::string& at) {
    return bench::httpRequest("GET", "http://127.0.0.1:3080" + at, "", {.headers = {{"Host", host}}, .sandbox = &box});
  };
  std::optional<NetProcess> caddy;
  // Caddy (re)started on the file as it is, up once it answers with the site's own page.
  const auto startCaddy = [&](const std::string& answering) {
    // The old process has to end first, because the new one needs the same port 3080.
    caddy.reset();
    caddy.emplace(box, std::vector<std::string>{"/usr/bin/caddy", "run", "--adapter", "caddyfile", "--config", path},
                  b.env.home());
    // Any HTTP status will do, since the page asked for after the restart answers 400.
    return bench::pollUntil([&] { return get("127.0.0.1:3080", answering).status != 0; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(50));
  };
  ASSERT_TRUE(startCaddy("/")) << "Caddy never answered";
  EXPECT_EQ(get("127.0.0.1:3080", "/").body, "home");
  EXPECT_EQ(get("localhost:3080", "/").body, "") << "the front takes Host 127.0.0.1:3080 alone";
  // Both verdicts are checked against this one string, which is what proves that they name the
  // same change.
  const std::string remedy = "add \"http://localhost:3080\" to the addresses of the site \"http://127.0.0.1:3080\" (line 4)";

  // Not reached for localhost:3080: no route, no tick, the same change named by both.
  const caddy::chatSetupStep chat = caddy::patchCaddyfile(path, caddy::kWebChatPort);
  EXPECT_EQ(chat.Status, "error");
  EXPECT_THAT(chat.Detail, HasSubstr("(the site \"http://127.0.0.1:3080\" (line 4) takes a request for "
                                     "http://127.0.0.1:3080/vanduchat/, but no site of the Caddyfile takes the one for "
                                     "http://localhost:3080/vanduchat/ (Caddy answers it itself with an empty HTTP 200)) — " +
                                     remedy + ", then add this manually"));
  box.inNetwork([&] { b.run(configServices(false)); });
  EXPECT_EQ(b.report("caddyfile_fix").Status, "error");
  EXPECT_EQ(b.report("caddyfile_fix").Message,
            "Could not add /gateway route to Caddyfile: the site \"http://127.0.0.1:3080\" (line 4) takes a request for "
            "http://127.0.0.1:3080/gateway, but no site of the Caddyfile takes the one for http://localhost:3080/gateway "
            "(Caddy answers it itself with an empty HTTP 200) — " + remedy);
  EXPECT_EQ(b.report("chat_route").Status, "error");
  EXPECT_THAT(b.report("chat_route").Message, HasSubstr("Chat route not working: Caddy itself answered"));
  // Checked after both have run, so neither may have touched the file; with no change made, Caddy
  // must not be restarted either.
  EXPECT_EQ(readFile(path), ipOnly);
  EXPECT_THAT(b.sd.calls(), Not(Contains(std::vector<std::string>{"--user", "restart", "caddy.service"})));

  // The change made as printed: the address goes after the site's own, on the line named.
  const base::Regex printed(R"re(add "([^"]+)" to the addresses of the site "([^"]+)" \(line (\d+)\))re");
  const std::vector<std::string> m = printed.findSubmatch(chat.Detail);
  // The whole match and three groups: the address to add, the site's own address and the line
  // number.
  ASSERT_EQ(m.size(), 4u) << chat.Detail;
  std::vector<std::string> lines = base::splitLines(ipOnly);
  std::string& line = lines.at(static_cast<std::size_t>(std::stoi(m[3]) - 1));
  ASSERT_TRUE(line.starts_with(m[2] + " ")) << line;
  line.insert(m[2].size(), ", " + m[1]);
  writeFile(path, base::joinLines(lines));

  const caddy::chatSetupStep again = caddy::patchCaddyfile(path, caddy::kWebChatPort);
  EXPECT_EQ(again.Status, "fixed") << again.Detail;
  // The real Caddy still runs the old file here, as the fake systemctl restarts nothing. That is
  // why chat_route is not checked until Caddy has been started again.
  box.inNetwork([&] { b.run(configServices(false)); });
  EXPECT_EQ(b.report("caddyfile_fix").Status, "fixed") << b.report("caddyfile_fix").Message;
  EXPECT_THAT(b.report("caddyfile_fix").Message, HasSubstr("added /gateway route"));
  // The recorded calls add up over the runs, but none was a Caddy restart before, so this one
  // comes from the second run.
  EXPECT_THAT(b.sd.calls(), Contains(std::vector<std::string>{"--user", "restart", "caddy.service"}));
  // The restart magic-fix asked of systemd, for the real Caddy.
  ASSERT_TRUE(startCaddy("/gateway")) << "Caddy never answered after its restart";
  box.inNetwork([&] { b.run(configServices(false)); });
  // "ok" and not "fixed": the route added by the run before is recognised and not added twice.
  EXPECT_EQ(b.report("caddyfile_fix").Status, "ok") << b.report("caddyfile_fix").Message;
  EXPECT_EQ(b.report("chat_route").Status, "ok") << b.report("chat_route").Message;
  EXPECT_EQ(b.report("chat_route").Message, "Chat route working (local Caddy → gateway, HTTP 400)");
  for (const char* host : {"127.0.0.1:3080", "localhost:3080"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get(host, "/vanduchat/x").body, "plugin");
    EXPECT_EQ(get(host, "/gateway").status, 400);
  }
}

}  // namespace
}  // namespace vandu::repair
