// `vandu magic-fix` run as the real executable inside a sandbox (its event log lives in the fixed
// folder /tmp/openclaw): the JSON lines and the summary, the repair events, the exit code, the
// human form's marks, and a second run on a repaired instance that finds nothing to do.
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <sstream>

#include "base/json.hpp"
#include "openclaw/install.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu {
namespace {

using namespace vandu::bench;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// getline drops each newline and yields no empty last element, so "a\nb\n" gives two entries. That
// lets out.back() be the summary report and makes the size comparisons below count records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The global node_modules folder that the fake `npm root -g` names, inside the test home.
constexpr const char* kGlobalRoot = ".npm-global/lib/node_modules";

// An OpenClaw tree whose bundle imports only what its node_modules holds.
void writeOpenclawTree(TempHome& home) {
  home.write(std::string(kGlobalRoot) + "/openclaw/package.json", R"({"name":"openclaw","bin":{"openclaw":"dist/index.js"}})");
  // This is the tree's one import, and the left-pad folder written next is what satisfies it;
  // without that folder the openclaw_modules step could not report every import as satisfied. The
  // path dist/index.js also matters: the rewritten ExecStart is expected to name it.
  home.write(std::string(kGlobalRoot) + "/openclaw/dist/index.js", "import \"left-pad\";\n");
  home.write(std::string(kGlobalRoot) + "/openclaw/node_modules/left-pad/package.json", R"({"name":"left-pad"})");
}

// A sandbox where the system-wide upstream install folder, should this machine have one, is
// hidden: the unit self-heal removes that folder.
Sandbox::Options hideUpstreamInstall() { return {.cover = {"/usr/lib/node_modules/openclaw"}}; }

TEST(MagicFix, JsonLinesSummaryRepairEventsAndASecondRunThatChangesNothing) {
  VANDU_REQUIRE_SANDBOX();
  // The sandbox is declared first because the fake API and the CLI options take its address.
  // Locals are destroyed in reverse order, so it outlives both.
  Sandbox box(hideUpstreamInstall());
  FakeAPI api({.sandbox = &box});
  // This stub answers 204, while the ai_auth report expected below reads "HTTP 200", so the number
  // in that message is not to be read as the stub's status.
  api.on("GET", "/api/v1/ai/auth_check", 204, "");

  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.options().timeout = std::chrono::seconds(120);
  // The command needs no API key of its own; step 8 reads the instance's files.
  cli.options().unset.push_back("VANDU_API_KEY");
  // The values planted here come back in the checks: token "T" must end up in the regenerated
  // openclaw.json, and api-url sends the command to the fake API.
  cli.home().write(".vandu/domain", "box.instances.vandu.example\n");
  cli.home().write(".vandu/api-key", "K\n", 0600);
  cli.home().write(".vandu/gateway-token", "T\n", 0600);
  cli.home().write(".vandu/api-url", api.url() + "\n");
  // This Caddyfile already has its handle_path /gateway route, so the expected step list holds
  // caddyfile_fix but no caddy_restart.
  cli.home().write("Caddyfile", "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n"
                                "        reverse_proxy 127.0.0.1:3000 {\n            header_up X-Forwarded-Proto https\n"
                                "        }\n    }\n    reverse_proxy 127.0.0.1:3081\n}\n");
  // The ExecStart is stale on purpose of the check: unit_self_heal has to replace "x" with the
  // path of the tree under kGlobalRoot and report "fixed".
  cli.home().write(".config/systemd/user/openclaw-gateway.service", "[Service]\nExecStart=/usr/bin/node x\n");
  FakeSystemd sd(cli.bin());
  sd.setActive("openclaw-gateway.service", {"active"});
  cli.bin().add("curl", {.out = "101"});
  // Reading the pin from the code instead of spelling it out keeps the openclaw_version step at
  // "ok" when the pin moves; another version would start a reinstall, as the next test shows.
  const std::string pinned = openclaw::PinnedVersion();
  cli.bin().add("openclaw", {.out = "OpenClaw " + pinned + "\n"});
  cli.bin().add("npm").on("root -g", {.out = cli.home().path(kGlobalRoot) + "\n"});
  writeOpenclawTree(cli.home());
  cli.bin().add("journalctl");

  RunResult r = cli.run({"magic-fix", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::vector<std::string> out = lines(r.out);
  // A short run stops here with its whole output printed, before single lines are parsed.
  ASSERT_GE(out.size(), 20u) << r;
  std::vector<std::string> steps;
  for (const std::string& line : out) {
    nlohmann::json j = base::parseJSON(line);
    ASSERT_TRUE(j.is_object()) << line;
    // The parsed object would hide the order of the keys, so the raw text is checked for step,
    // then status, then message. rfind with position 0 is a "starts with" test.
    EXPECT_EQ(line.rfind("{\"step\":", 0), 0u) << line;
    EXPECT_NE(line.find("\",\"status\":\""), std::string::npos) << line;
    EXPECT_NE(line.find("\",\"message\":\""), std::string::npos) << line;
    steps.push_back(j["step"]);
  }
  // The comparison covers order and number: 28 reports, each step once, with the summary last. A
  // new, dropped or moved step has to be changed here, and config_fix has index 7, which the event
  // check below uses.
  EXPECT_EQ(steps, (std::vector<std::string>{"cli_update", "openclaw_version", "unit_self_heal", "openclaw_modules",
                                             "openclaw_auto_update", "doctor_fix", "domain_file", "config_fix",
                                             "tts_auto", "heartbeat_light_context", "post_regen_doctor",
                                             "config_stamp", "system_caddy", "caddyfile_fix", "caddy_active",
                                             "custom_domains", "clear_offsets", "session_reset", "service_fix",
                                             "workspace_templates", "plugin_runtime_deps", "gateway_restart",
                                             "gateway_status", "gateway_http", "chat_route", "webhook_clear",
                                             "ai_auth", "summary"}));
  EXPECT_THAT(out, Contains(R"({"step":"config_fix","status":"fixed","message":"openclaw.json regenerated from canonical template"})"));
  // The message holds a )" of its own, which would end a plain raw string early, hence the x
  // delimiter. The doubled braces are fmt's escape for literal ones.
  EXPECT_THAT(out, Contains(fmt::format(R"x({{"step":"openclaw_version","status":"ok","message":"OpenClaw pinned version installed (OpenClaw {})"}})x", pinned)));
  EXPECT_THAT(out, Contains(R"({"step":"unit_self_heal","status":"fixed","message":"Rewrote gateway systemd ExecStart to point at the fork install"})"));
  EXPECT_THAT(out, Contains(R"({"step":"openclaw_modules","status":"ok","message":"All openclaw dist/* imports are satisfied"})"));
  EXPECT_THAT(out, Contains(::testing::HasSubstr(R"({"step":"openclaw_auto_update","status":"fixed",)")));
  EXPECT_THAT(cli.home().read(".config/systemd/user/openclaw-gateway.service"),
              HasSubstr("ExecStart=/usr/bin/node " + cli.home().path(kGlobalRoot) + "/openclaw/dist/index.js gateway --port "));
  EXPECT_THAT(out, Contains(R"({"step":"gateway_restart","status":"ok","message":"Gateway restart triggered"})"));
  EXPECT_THAT(out, Contains(R"x({"step":"ai_auth","status":"ok","message":"vandu AI backend authenticates the instance key (HTTP 200)"})x"));
  nlohmann::json summary = base::parseJSON(out.back());
  EXPECT_EQ(summary["status"], "ok");
  // MatchesRegex has to match the whole message, but the two counts are left open, so a further
  // repair step does not break this line.
  EXPECT_THAT(summary["message"].get<std::string>(), ::testing::MatchesRegex("Repair complete — [0-9]+ issue\\(s\\) found, [0-9]+ fixed\\."));
  // The report above is only what the command says; this proves that a restart in the user scope
  // was really called.
  EXPECT_THAT(sd.calls(), Contains(ElementsAre("--user", "restart", "openclaw-gateway.service")));
  EXPECT_THAT(cli.home().read(".openclaw/openclaw.json"), HasSubstr("\"token\": \"T\""));

  // One repair event per report (the summary is not logged).
  std::string events;
  // The command wrote to /tmp/openclaw as the sandbox sees it; box.path gives the place where the
  // test process can read the same folder.
  for (const auto& f : std::filesystem::directory_iterator(box.path("/tmp/openclaw"))) {
    EXPECT_THAT(f.path().filename().string(), ::testing::StartsWith("repair-events-"));
    events += readFile(f.path());
  }
  std::vector<std::string> logged = lines(events);
  // With 28 reports there are 27 events, since the summary is the one report without an event.
  ASSERT_EQ(logged.size(), out.size() - 1);
  // Index 7 is the eighth step, config_fix; its event name is the step name with "repair_" in
  // front.
  EXPECT_EQ(base::parseJSON(logged[7])["event"], "repair_config_fix");

  // The same instance again: openclaw.json already canonical, so no issue and no restart.
  cli.bin().clearCalls();
  // Without --json this run prints the human form, and the forced colour lets the marks be checked
  // with their escape codes: 92 is bright green for a tick, 93 bright yellow for the dash of a
  // skipped step.
  RunResult again = cli.run({"magic-fix"}, [](RunOptions& o) {
    o.env["CLICOLOR_FORCE"] = "1";
    o.env["NO_COLOR"] = "";
  });
  ASSERT_EQ(again.exitCode, 0) << again;
  // These three ticks belong to steps that the first run reported as "fixed", so they show that
  // the repairs were kept and are recognised.
  EXPECT_THAT(again.out, HasSubstr("  \x1b[92m✓\x1b[0m openclaw.json already matches the canonical template\n"));
  EXPECT_THAT(again.out, HasSubstr("  \x1b[92m✓\x1b[0m Gateway systemd ExecStart already points at the fork install\n"));
  EXPECT_THAT(again.out, HasSubstr("  \x1b[92m✓\x1b[0m OpenClaw native auto-updater already disabled\n"));
  EXPECT_THAT(again.out, HasSubstr("  \x1b[93m–\x1b[0m No changes made — skipping gateway restart\n"));
  EXPECT_THAT(again.out, HasSubstr("\n\n"));
  EXPECT_THAT(again.out, ::testing::EndsWith("Repair complete — 0 issue(s) found, 0 fixed.\n"));
  // The first run did restart the gateway, so this holds only because the recorded calls were
  // cleared before the second run.
  EXPECT_THAT(sd.calls(), Not(Contains(ElementsAre("--user", "restart", "openclaw-gateway.service"))));

  // --no-color leaves the marks coloured.
  RunResult plain = cli.run({"magic-fix", "--no-color"}, [](RunOptions& o) { o.env["CLICOLOR_FORCE"] = "1"; });
  EXPECT_THAT(plain.out, HasSubstr("  \x1b[92m✓\x1b[0m "));
  // The summary's tick is expected without escape codes here, although the step marks above it
  // keep theirs.
  EXPECT_THAT(plain.out, ::testing::EndsWith("\n✓ Repair complete — 0 issue(s) found, 0 fixed.\n"));
}

// An install that is off its pinned release and whose tree is gone: the reinstall's failure, the
// missing tree and the failed module scan are each reported as such, and nothing restarts for them.
TEST(MagicFix, ABrokenOpenclawInstallIsReportedNotHidden) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box(hideUpstreamInstall());
  CliRunner cli;
  cli.options().inSandbox = &box;
  cli.options().timeout = std::chrono::seconds(120);
  cli.options().unset.push_back("VANDU_API_KEY");
  FakeSystemd sd(cli.bin());
  cli.bin().add("curl", {.out = "000"});
  cli.bin().add("journalctl");
  cli.bin().add("openclaw", {.out = "OpenClaw 1999.1.1\n"});
  // npm still answers where the global folder is, but "ci" fails, so the reinstall gets as far as
  // the registry and breaks there.
  cli.bin()
      .add("npm")
      .on("root -g", {.out = cli.home().path(kGlobalRoot) + "\n"})
      .on("ci *", {.err = "npm ERR! code ENOTFOUND\nnpm ERR! network registry unreachable\n", .exitCode = 1});
  // The marker file makes the global folder exist while openclaw inside it does not, which is the
  // state behind "Fork install not found".
  cli.home().write(std::string(kGlobalRoot) + "/.keep", "");

  RunResult r = cli.run({"magic-fix", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Each step maps to a list because one step can report twice: openclaw_version first announces
  // the reinstall, then its failure.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> reports;
  for (const std::string& line : lines(r.out)) {
    nlohmann::json j = base::parseJSON(line);
    reports[j["step"]].emplace_back(j["status"], j["message"]);
  }
  const std::string pinned = openclaw::PinnedVersion();
  // Looking up a step that never reported creates an empty list, so the size has to be asserted
  // before an element is read.
  ASSERT_EQ(reports["openclaw_version"].size(), 2u) << r;
  // The doubled word is expected: the message's own "OpenClaw" is followed by the full version
  // line that the fake prints.
  EXPECT_EQ(reports["openclaw_version"][0].second,
            "OpenClaw OpenClaw 1999.1.1 != pinned " + pinned + " — reinstalling the pinned version from the npm registry");
  EXPECT_EQ(reports["openclaw_version"][1].first, "error");
  // npm's own error output has to reach the report, not just the fact that it failed.
  EXPECT_THAT(reports["openclaw_version"][1].second,
              ::testing::AllOf(::testing::StartsWith("pinned reinstall failed: "), HasSubstr("network registry unreachable")));
  EXPECT_EQ(reports["unit_self_heal"],
            (std::vector<std::pair<std::string, std::string>>{
                {"skipped", "Fork install not found at " + cli.home().path(kGlobalRoot) +
                                "/openclaw — run `vandu openclaw update`"}}));
  ASSERT_EQ(reports["openclaw_modules"].size(), 1u);
  EXPECT_EQ(reports["openclaw_modules"][0].first, "error");
  EXPECT_THAT(reports["openclaw_modules"][0].second, ::testing::StartsWith("Could not heal missing openclaw npm modules: "));
  // The failed reinstall left no staging folder behind.
  EXPECT_FALSE(std::filesystem::exists(cli.home().path(".npm-global/lib/.openclaw-registry-stage")));
}

}  // namespace
}  // namespace vandu
