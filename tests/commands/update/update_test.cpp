// `vandu update` over the real binary in a sandbox (private /tmp and loopback), with fake
// systemctl, systemd-run, openclaw, npm and journalctl, and the fake API serving the version,
// the single-sign-on secret and the skills release.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/crypto.hpp"
#include "apps/caddy_route.hpp"
#include "caddy/caddy.hpp"
#include "base/fs.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/fake_systemd.hpp"
#include "skills/skill_tree.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The restart requests of a run, in order, read from the restart service's log lines.
std::vector<std::string> restartReasons(const std::string& err) {
  std::vector<std::string> reasons;
  static const std::regex line(R"RE(gateway restart: starting reason="([^"]*)")RE");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    reasons.push_back((*it)[1]);
  }
  return reasons;
}

std::string finishLine(const std::string& err) {
  std::smatch m;
  static const std::regex line(R"(\[vandu update\] (auto|manual) finish duration=\S+ gateway_restarts=\d+)");
  return std::regex_search(err, m, line) ? m.str() : "";
}

struct UpdateBench {
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};

  UpdateBench() {
    cli.options().inSandbox = &box;
    cli.options().env["VANDU_SKILLS_SYNC"] = "off";
    for (const char* name : {"openclaw", "journalctl", "tmux"}) cli.bin().add(name);
    cli.bin().add("npm", {.err = "npm unavailable\n", .exitCode = 1});
    sd.setActive("openclaw-gateway.service", {"active"});
    api.on("GET", "/api/v1/version", 200, json{{"cli_version", "2.1.7"}});
    api.on("POST", "/api/v1/my/instance/sync_sso_secret", 500, json{{"error", "down"}});
    cli.home().write(".vandu/domain", "box.example\n", 0600);
  }
  RunResult update(bool autoMode = true, const std::function<void(RunOptions&)>& tweak = nullptr) {
    std::vector<std::string> args = {"update"};
    if (autoMode) args.push_back("--auto");
    return tweak ? cli.run(args, tweak) : cli.run(args);
  }
  // A first run settles the one-off steps (drop-in, skills), so a second run changes nothing.
  void settle() {
    RunResult r = update();
    ASSERT_EQ(r.exitCode, 0) << r;
    api.clear();
  }
};

TEST(UpdateRun, ASecondRunChangesNothingAndRestartsNothing) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  RunResult first = b.update();
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_THAT(first.err, HasSubstr("[vandu update] auto start version=dev pid="));
  EXPECT_EQ(restartReasons(first.err), std::vector<std::string>{"Disabling OpenClaw native auto-updater"});
  EXPECT_THAT(finishLine(first.err), HasSubstr("gateway_restarts=1"));
  EXPECT_TRUE(b.cli.home().exists(".openclaw/skills/vandu-claude-code/SKILL.md"));
  EXPECT_TRUE(b.cli.home().exists(".openclaw/workspace/skills/_lib/log-skill-use.sh"));
  EXPECT_EQ(first.out, "");  // auto mode prints no human lines

  RunResult second = b.update();
  ASSERT_EQ(second.exitCode, 0) << second;
  EXPECT_THAT(second.err, ::testing::MatchesRegex(
                              "(.|\n)*\\[vandu update\\] auto finish duration=[0-9.]+(ms|s) gateway_restarts=0\n(.|\n)*"));
  EXPECT_TRUE(restartReasons(second.err).empty());
  // The version query and the back-fill ran (this is no pool machine).
  EXPECT_EQ(b.api.count("GET", "/api/v1/version"), 2u);
}

TEST(UpdateRun, ADeferredRestartStillCounts) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  // A reply streamed a moment ago: the automatic run hands its restart to a later run.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  writeFile(b.box.path("/tmp/chat-relay.log"), std::string(stamp) + " [info] Stream Delta → Rails len=4\n");
  RunResult r = b.update();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("auto gateway restart: deferred reason=\"Disabling OpenClaw native auto-updater\""));
  EXPECT_THAT(finishLine(r.err), HasSubstr("gateway_restarts=1"));
  EXPECT_EQ(b.sd.runCalls().size(), 1u);  // scheduled once, not again by the pending-restart step
  for (const auto& c : b.sd.calls()) {
    EXPECT_NE(c, (std::vector<std::string>{"--user", "restart", "openclaw-gateway.service"}));
  }
  EXPECT_TRUE(b.cli.home().exists(".vandu/gateway-restart-pending"));

  // The deferred run, with the chat quiet again, restarts for the pending marker alone.
  writeFile(b.box.path("/tmp/chat-relay.log"), "");
  RunResult later = b.update();
  ASSERT_EQ(later.exitCode, 0) << later;
  EXPECT_EQ(restartReasons(later.err), std::vector<std::string>{"Disabling OpenClaw native auto-updater"});
  EXPECT_THAT(finishLine(later.err), HasSubstr("gateway_restarts=1"));
  EXPECT_FALSE(b.cli.home().exists(".vandu/gateway-restart-pending"));
}

TEST(UpdateRun, ManualModeReportsSkillsAndTheVersion) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  b.cli.home().write(".openclaw/skills/vandu-claude-code/SKILL.md", "edited by hand");
  std::filesystem::remove_all(b.cli.home().path(".openclaw/workspace/skills/_lib"));
  RunResult r = b.update(false);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Installed 1 workspace skill(s)\n"));
  EXPECT_THAT(r.out, HasSubstr("! default skill \"vandu-claude-code\" was edited locally — leaving it alone (delete "
                               "the dir to re-bundle)\n"));
  EXPECT_THAT(r.out, HasSubstr("! Running a dev build — use ldflags to set version, or download a release binary.\n"));
  EXPECT_THAT(r.err, HasSubstr("[vandu update] manual finish duration="));
}

// The skills release updates a built-in skill: the first run installs the built-in skills, then
// the release's tree; later runs leave that folder alone (the built-in sync does not put its older
// tree back for the release sync to replace again), and fetch nothing more.
TEST(UpdateRun, ASkillFromTheReleaseIsReplacedOncePerRelease) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.cli.options().env.erase("VANDU_SKILLS_SYNC");
  TempDir work;
  const std::string releaseText = "---\nname: vandu-zip\ndescription: from the release\n---\n";
  writeFile(work.path("release/vandu-zip/SKILL.md"), releaseText);
  RunResult tar = runProgram("tar", {"-czf", work.path("r1.tgz"), "-C", work.path("release"), "vandu-zip"});
  ASSERT_EQ(tar.exitCode, 0) << tar;
  const std::string tgz = readFile(work.path("r1.tgz"));
  b.api.on("GET", "/skills/manifest.json", 200,
           json{{"schema", 1}, {"version", "r1"}, {"tarball", "r1.tgz"}, {"tarball_sha256", base::sha256Hex(tgz)},
                {"skills", {{{"name", "vandu-zip"}, {"sha256", skills::hashOnDiskSkill(work.path("release/vandu-zip"))}}}}});
  b.api.on("GET", "/skills/r1.tgz", Reply{200, tgz, "application/gzip"});
  const std::string zip = b.cli.home().path(".openclaw/skills/vandu-zip");

  RunResult first = b.update(false);
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_THAT(first.out, HasSubstr("✓ Updated 1 skill(s) from latest release\n"));
  EXPECT_EQ(readFile(zip + "/SKILL.md"), releaseText);
  struct stat installed {};
  ASSERT_EQ(::stat(zip.c_str(), &installed), 0);

  for (int run = 0; run < 2; ++run) {
    RunResult later = b.update(false);
    ASSERT_EQ(later.exitCode, 0) << later;
    EXPECT_THAT(later.out, Not(HasSubstr("Updated"))) << later;
    EXPECT_EQ(readFile(zip + "/SKILL.md"), releaseText);
    struct stat now {};
    ASSERT_EQ(::stat(zip.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, installed.st_ino) << "the skill folder was replaced";
  }
  EXPECT_EQ(b.api.count("GET", "/skills/r1.tgz"), 1u);
}

// On an operator's machine (no ~/.vandu/domain) the run updates the executable alone: no timers,
// skills, drop-ins, migrations or gateway restarts, and it says why.
TEST(UpdateRun, OffAnInstanceOnlyTheExecutableIsUpdated) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  ::unlink(b.cli.home().path(".vandu/domain").c_str());
  for (bool autoMode : {false, true}) {
    SCOPED_TRACE(autoMode ? "auto" : "manual");
    RunResult r = b.update(autoMode);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.err, HasSubstr("not an instance (no ~/.vandu/domain) — maintenance steps skipped"));
    if (autoMode) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out,
                "Not an instance (no ~/.vandu/domain): maintenance steps skipped; updating the vandu executable only.\n"
                "! Running a dev build — use ldflags to set version, or download a release binary.\n");
    }
    EXPECT_THAT(finishLine(r.err), HasSubstr("gateway_restarts=0"));
  }
  EXPECT_TRUE(b.sd.calls().empty());
  EXPECT_TRUE(b.sd.runCalls().empty());
  EXPECT_FALSE(b.cli.home().exists(".openclaw"));
  EXPECT_FALSE(b.cli.home().exists(".config/systemd"));
  EXPECT_EQ(b.api.count("GET", "/api/v1/version"), 2u);  // the self-update asked each time
}

// Killed (SIGKILL injected by strace) at the rename of the migrations record, after the run wrote
// openclaw.json: the next run must not take the migrations for undone and run them again on
// their own output (a second pass adds to the file, or at least rewrites it and restarts the
// gateway for nothing). It finds the file as the killed run wrote it and records the ids.
TEST(UpdateRun, KilledBetweenTheConfigAndItsRecordTheMigrationsAreNotRunTwice) {
  VANDU_REQUIRE_SANDBOX();
  if (!bench::straceUnavailable().empty()) {
    GTEST_SKIP() << "strace is not available or not allowed here";
  }
  UpdateBench b;
  b.cli.home().write(".vandu/api-key", "K\n", 0600);
  b.cli.home().write(".vandu/gateway-token", "T\n", 0600);
  b.cli.home().write(".openclaw/workspace/AGENTS.md", "# Agents\n");
  const std::string seed = R"({
  "agents": {"defaults": {"model": {"primary": "vandu/vandu-ai-sub"}, "imageModel": "vandu/vandu-ai",
                          "timeoutSeconds": 3600, "heartbeat": {"model": "vandu/vandu-ai-sub"}}},
  "channels": {"telegram": {"enabled": true, "botToken": "123:abc"}},
  "messages": {"queue": {"mode": "steer"}, "tts": {"auto": "always", "provider": "openai"}},
  "models": {"providers": {"vandu": {"baseUrl": "https://vandu.example/api/v1/ai", "apiKey": "K", "models": [
      {"id": "vandu-ai", "name": "Vandu AI", "maxTokens": 8192},
      {"id": "vandu-ai-sub", "name": "Vandu AI Sub", "maxTokens": 8192}]}}},
  "plugins": {"allow": ["vanduchat", "speech-core", "telegram"]},
  "meta": {"lastTouchedVersion": "2026.3.1"}
})";
  // A first run without openclaw.json settles everything else (skills, drop-ins, timers); each
  // probe then starts from that home with the old file.
  ASSERT_EQ(b.update().exitCode, 0);
  const std::string home = b.cli.home().path();
  TempDir saved;
  std::filesystem::copy(home, saved.path("home"), std::filesystem::copy_options::recursive);
  const std::string record = b.cli.home().path(".vandu/config-migrations.json");
  auto killedAtRename = [&](int n) {
    std::filesystem::remove_all(home);
    std::filesystem::copy(saved.path("home"), home, std::filesystem::copy_options::recursive);
    b.cli.home().write(".openclaw/openclaw.json", seed, 0600);
    b.cli.setProgram("strace");
    RunResult r = b.cli.run({"-qq", "-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=" + std::to_string(n),
                             VANDU_BIN, "update", "--auto"});
    b.cli.setProgram(VANDU_BIN);
    return r.exitCode == 128 + 9 || r.signal == 9;
  };
  // The first kill point after which openclaw.json holds the migrations' output: the kill falls on
  // the rename that follows the file's own, the record's (found by halving the range of renames).
  int lo = 1, hi = 1;
  while (killedAtRename(hi) && b.cli.home().read(".openclaw/openclaw.json") == seed) {
    lo = hi;
    hi *= 2;
    ASSERT_LT(hi, 4096);
  }
  while (lo + 1 < hi) {
    const int mid = (lo + hi) / 2;
    const bool killed = killedAtRename(mid);
    if (killed && b.cli.home().read(".openclaw/openclaw.json") == seed) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  ASSERT_TRUE(killedAtRename(hi));
  const std::string killedAt = b.cli.home().read(".openclaw/openclaw.json");
  ASSERT_NE(killedAt, seed);
  const json before = json::parse(base::readFileIfExists(record).value_or("{}"));
  EXPECT_THAT(before.value("completed", json::array()).dump(), Not(HasSubstr("20260601_enable_duckduckgo_search")))
      << "the kill fell after the record was written";

  EXPECT_THAT(killedAt, HasSubstr("\"vandu/vandu-ai\""));

  RunResult next = b.update();
  ASSERT_EQ(next.exitCode, 0) << next;
  EXPECT_THAT(next.err, Not(HasSubstr("config migrations applied"))) << next;
  EXPECT_THAT(restartReasons(next.err), Not(::testing::Contains("Applying configuration updates")));
  EXPECT_EQ(b.cli.home().read(".openclaw/openclaw.json"), killedAt);
  const json rec = json::parse(b.cli.home().read(".vandu/config-migrations.json"));
  EXPECT_THAT(rec["completed"].dump(), HasSubstr("20260601_enable_duckduckgo_search"));
  EXPECT_FALSE(rec.contains("pending"));
}

TEST(UpdateRun, PoolPreparationSkipsTheServiceSteps) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.cli.home().write(".vandu/pre-warmed", "");
  RunResult r = b.update();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("[vandu update] auto pool-prep phase detected — will skip backend-dependent paths "
                               "(sso-backfill, version-check)\n"));
  EXPECT_EQ(b.api.count("GET", "/api/v1/version"), 0u);
  EXPECT_EQ(b.api.count("*", "/api/v1/my/instance/sync_sso_secret"), 0u);
  EXPECT_THAT(finishLine(r.err), Not(""));
  EXPECT_TRUE(b.cli.home().exists(".openclaw/skills/vandu-claude-code/SKILL.md"));  // other steps ran
}

TEST(UpdateRun, RemoteSkillSyncIsOffOnlyForExactlyOff) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  b.api.on("GET", "/skills/manifest.json", 500, json{{"error", "down"}});
  struct Case {
    const char* value;
    size_t requests;
  } cases[] = {{"off", 0}, {"OFF", 1}, {"0", 1}};
  for (const auto& c : cases) {
    b.api.clear();
    RunResult r = b.update(true, [&](RunOptions& o) { o.env["VANDU_SKILLS_SYNC"] = c.value; });
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(b.api.count("GET", "/skills/manifest.json"), c.requests) << c.value;
    if (c.requests) {
      EXPECT_THAT(r.err, HasSubstr("vandu update: remote skill sync skipped: manifest HTTP 500 at "));
    }
  }
}

TEST(UpdateRun, ATamperedReleaseIsRejected) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  const std::string archive = "not the archive the manifest names";
  b.api.on("GET", "/skills/manifest.json", 200,
           json{{"schema", 1},
                {"version", "1"},
                {"tarball", "s.tgz"},
                {"tarball_sha256", std::string(64, 'a')},
                {"skills", {{{"name", "x"}, {"sha256", "y"}}}}});
  b.api.on("GET", "/skills/s.tgz", Reply{200, archive, "application/gzip"});
  RunResult r = b.update(false, [](RunOptions& o) { o.env["VANDU_SKILLS_SYNC"] = "on"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("vandu update: remote skill sync rejected: tarball sha256 mismatch: want=aaaa"));
  EXPECT_THAT(r.out, Not(HasSubstr("Remote skill sync skipped")));
}

TEST(UpdateRun, ChatFilesAndAMigrationRestartTwiceChatFirst) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  // An installed plugin whose run-time bundle is stale, and an openclaw.json the migrations change.
  b.cli.home().write(".openclaw/extensions/vanduchat/index.ts", "old");
  b.cli.home().write(".openclaw/extensions/vanduchat/dist/index.js", "old");
  b.cli.home().write(".openclaw/openclaw.json", "{}");
  RunResult r = b.update();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("[vandu update] auto VanduChat runtime files changed — restarting gateway\n"));
  EXPECT_THAT(r.err, HasSubstr("[vandu update] auto config migrations changed openclaw.json — restarting gateway\n"));
  const auto reasons = restartReasons(r.err);
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "Updating chat system");
  EXPECT_EQ(reasons[1], "Applying configuration updates");
  EXPECT_THAT(finishLine(r.err), HasSubstr("gateway_restarts=" + std::to_string(reasons.size())));
  EXPECT_EQ(reasons.size(), 2u) << r.err;
}

TEST(UpdateRun, OnlyServerCodeChangesRestartTheDashboardServer) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.cli.home().write("api-server.js", "stale");  // a dashboard is installed
  b.settle();
  b.cli.home().write("www/assets/header.css", "changed page");
  RunResult page = b.update();
  ASSERT_EQ(page.exitCode, 0) << page;
  EXPECT_THAT(page.err, HasSubstr("dashboard files updated count=1 files=[www/assets/header.css]"));
  EXPECT_THAT(page.err, Not(HasSubstr("vandu-api restart")));

  b.cli.home().write("lib/bundle-gate.js", "changed gate");
  b.sd.systemctl().on("--user restart vandu-api.service", {.out = "Job failed\n", .exitCode = 1});
  RunResult gate = b.update();
  ASSERT_EQ(gate.exitCode, 0) << gate;
  EXPECT_THAT(gate.err, HasSubstr("[vandu update] auto auto vandu-api restart: starting triggers=[lib/bundle-gate.js]\n"));
  EXPECT_THAT(gate.err, HasSubstr("vandu-api restart: FAILED err=\"exit status 1\" output=\"Job failed\\n\"\n"));
}

TEST(UpdateRun, ARejectedForwardAuthHealIsRevertedByteForByte) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  // A forward_auth block without the return header, in a file Caddy refuses (unknown directive).
  const std::string caddyfile =
      ":3080 {\n"
      "\troute /apps/todo* {\n"
      "\t\tforward_auth 127.0.0.1:3081 {\n"
      "\t\t\turi /api/auth/verify\n"
      "\t\t}\n"
      "\t\treverse_proxy 127.0.0.1:4001\n"
      "\t}\n"
      "\tnot_a_directive yes\n"
      "}\n";
  b.cli.home().write("Caddyfile", caddyfile);
  RunResult r = b.update();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("caddy-fwdauth-return: validate FAILED, reverting — "));
  EXPECT_EQ(b.cli.home().read("Caddyfile"), caddyfile);
  EXPECT_EQ(b.cli.bin().calls("sudo").size(), 0u);
  for (const auto& c : b.sd.calls()) EXPECT_NE(c, (std::vector<std::string>{"--user", "restart", "caddy.service"}));
  // The backup of the edited file lies beside it.
  bool backup = false;
  for (const auto& e : std::filesystem::directory_iterator(b.cli.home().path())) {
    backup |= e.path().filename().string().rfind("Caddyfile.backup.", 0) == 0;
  }
  EXPECT_TRUE(backup);

  // The same route in a valid file is healed and Caddy restarted.
  std::string valid = caddyfile;
  valid.erase(valid.find("\tnot_a_directive yes\n"), std::string("\tnot_a_directive yes\n").size());
  b.cli.home().write("Caddyfile", valid);
  RunResult ok = b.update();
  ASSERT_EQ(ok.exitCode, 0) << ok;
  EXPECT_THAT(ok.err, HasSubstr("caddy-fwdauth-return: added X-Forwarded-Uri to 1 app route(s), reloaded caddy"));
  EXPECT_THAT(b.cli.home().read("Caddyfile"), HasSubstr("X-Forwarded-Uri"));
}

// An app route whose crawler pair an earlier release wrote (crawlers sent to the dashboard's port,
// which serves no preview any more) gets the current pair, and the dashboard route trusts the
// service's front proxy that `setup instance` recorded; Caddy is restarted, and a second run
// finds nothing to do.
TEST(UpdateRun, RenewsLinkPreviewRoutesAndTrustsTheFrontProxy) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  std::string route = apps::appRouteBlock("notes", 3082);
  const std::string current = "        reverse_proxy unix/{$HOME}/.vandu/run/dashboard-preview.sock\n";
  ASSERT_NE(route.find(current), std::string::npos);
  route.replace(route.find(current), current.size(), "        rewrite * /_/preview{uri}\n        reverse_proxy 127.0.0.1:3081\n");
  b.cli.home().write(".vandu/trusted-proxy", "10.0.0.7");
  b.cli.home().write("Caddyfile", "{\n    admin off\n}\n:3080 {\n" + route +
                                      "\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n");
  RunResult r = b.update();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("caddy-routes: renewed the link-preview routes of 1 app(s): notes, reloaded caddy\n"));
  EXPECT_THAT(r.err, HasSubstr("caddy-routes: set the trusted proxies of the dashboard route, reloaded caddy\n"));
  EXPECT_EQ(b.cli.home().read("Caddyfile"), "{\n    admin off\n}\n:3080 {\n" + apps::appRouteBlock("notes", 3082) +
                                                "\n    handle {\n        reverse_proxy 127.0.0.1:3081 {\n"
                                                "            trusted_proxies 10.0.0.7\n        }\n    }\n}\n");
  int restarts = 0;
  for (const auto& c : b.sd.calls()) restarts += c == std::vector<std::string>{"--user", "restart", "caddy.service"};
  EXPECT_EQ(restarts, 1);

  RunResult again = b.update();
  ASSERT_EQ(again.exitCode, 0) << again;
  EXPECT_THAT(again.err, Not(HasSubstr("caddy-routes")));
}

// Another editor holds the Caddyfile's lock while the update run heals it: the heal waits, then
// starts from the other editor's file, so neither change is lost.
TEST(UpdateRun, TheForwardAuthHealEditsTheCaddyfileUnderItsLock) {
  VANDU_REQUIRE_SANDBOX();
  UpdateBench b;
  b.settle();
  const std::string caddyfile =
      ":3080 {\n"
      "\troute /apps/todo* {\n"
      "\t\tforward_auth 127.0.0.1:3081 {\n"
      "\t\t\turi /api/auth/verify\n"
      "\t\t}\n"
      "\t\treverse_proxy 127.0.0.1:4001\n"
      "\t}\n"
      "}\n";
  const std::string path = b.cli.home().path("Caddyfile");
  b.cli.home().write("Caddyfile", caddyfile);
  // The Caddyfile's lock is a flock of the folder that holds it.
  std::optional<base::FileLock> held(caddy::lockCaddyfile(path));
  RunResult r;
  std::thread run([&] { r = b.update(); });
  const bool waited = waitForLockWaiter(std::filesystem::path(path).parent_path().string());
  // The other editor's change, made while it holds the lock.
  base::atomicWrite(path, caddyfile + "# kept by the other editor\n", 0644);
  held.reset();
  run.join();
  EXPECT_TRUE(waited) << "the update run never waited for the Caddyfile's lock";
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string healed = b.cli.home().read("Caddyfile");
  EXPECT_THAT(healed, HasSubstr("X-Forwarded-Uri"));
  EXPECT_THAT(healed, HasSubstr("# kept by the other editor\n"));
}

}  // namespace
}  // namespace vandu::commands
