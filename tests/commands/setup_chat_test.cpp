// `vandu setup chat` and `vandu setup verify-chat`. The set-up runs in a sandbox (its event log
// lives in /tmp/openclaw) with fake systemctl, sudo, fuser and journalctl: the step lines of a
// first and a second run, the files it writes and keeps, the Caddyfile the real `caddy validate`
// accepts, the setup-events entries, and an abort that logs nothing. The 90-second listener
// failure runs in-process on a fake clock, and so does a run by an account that may not examine the
// system Caddyfile. The check prints its text and JSON forms with their exit codes.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/web_chat_files.hpp"
#include "commands/setup/setup_chat.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "base/re.hpp"
#include "commands/context.hpp"
#include "host/host_bench.hpp"
#include "support/bench.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// The catch-all `handle` at the end matters: the set-up has to put its route before it. With
// `admin off` Caddy has no admin endpoint for a reload to reach, which fits the restart expected
// in step 7.
const char* kCaddyfile =
    "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000\n    }\n"
    "    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n";

// `caddy validate` on a Caddyfile text; (valid, output).
std::pair<bool, std::string> caddyValidate(const std::string& content) {
  // The folder holding the file is also the home Caddy runs with, which keeps the check away from
  // the home of the run under test.
  TempDir dir("caddy");
  writeFile(dir.path("Caddyfile"), content);
  RunOptions o;
  o.home = dir.path();
  // Both streams are joined because the text serves as the failure message, and Caddy logs its
  // complaints to standard error.
  RunResult r = runProgram("caddy", {"validate", "--adapter", "caddyfile", "--config", dir.path("Caddyfile")}, o);
  return {r.exitCode == 0, r.out + r.err};
}

// What a healthy instance has before the set-up: the domain is read in step 2, the API key in step
// 5, and the gateway token ends up as the channel's webhookToken. The unit's %h is systemd's word
// for the user's home, so it names the Caddyfile written here. The openclaw package is the target
// of the link made in the plugin's node_modules.
void seedInstance(const TempHome& home) {
  home.write(".vandu/domain", "box.example.test\n");
  home.write(".vandu/api-key", "key-123\n", 0600);
  home.write(".vandu/gateway-token", "gwtok-0123456789abcdef\n", 0600);
  home.write(".config/systemd/user/caddy.service", "[Service]\nExecStart=/usr/bin/caddy run --config %h/Caddyfile\n");
  home.write("Caddyfile", kCaddyfile);
  home.write(".npm-global/lib/node_modules/openclaw/package.json", "{\n  \"name\": \"openclaw\",\n  \"version\": \"2026.5.7\"\n}\n");
}

// The whole output of a run in which each step passes. Only the Caddyfile step differs between a
// first and a repeated run, so its outcome is a parameter; the number of plugin files comes from
// the embedded bundle and follows it. The odd "pid 42000/tcp:  4242" is the fake fuser's standard
// error and standard output joined.
std::string stepLines(const std::string& home, const std::string& patchOutcome) {
  return "Setting up VanduChat messaging infrastructure...\n\n"
         "  [1/10] Checking for Caddy conflicts... ✓ no system Caddy conflict\n"
         "  [2/10] Checking domain file... ✓ domain file OK (box.example.test)\n"
         "  [3/10] Writing plugin files... ✓ " + std::to_string(chat::vanduchatPluginFiles().size()) + " files written to " + home + "/.openclaw/extensions/vanduchat\n"
         "  [4/10] Writing chat-relay hook... ✓ 2 files written to " + home + "/.openclaw/hooks/chat-relay\n"
         "  [5/10] Configuring openclaw.json... ✓ openclaw.json regenerated with VanduChat channel + hooks\n"
         "  [6/10] Patching Caddyfile... " + patchOutcome + "\n"
         "  [7/10] Reloading Caddy... ✓ caddy.service restarted\n"
         "  [8/10] Restart gateway... ✓ skipped — claim apply / ensure_gateway_running owns this transition\n"
         "  [9/10] Verifying VanduChat on port 42000... ✓ VanduChat listening on port 42000 (pid 42000/tcp:  4242)\n"
         "  [10/10] Verifying chat-relay hook... ✓ chat-relay hook installed\n"
         "\n✓ VanduChat setup complete\n";
}

// No folder means no events, which is how an aborted run looks. The entries of one file come in
// the order they were written; between files the iterator promises no order. A line that is not
// JSON throws and so fails the test.
std::vector<json> setupEvents(const Sandbox& box) {
  std::vector<json> out;
  const std::string dir = box.path("/tmp/openclaw");
  if (!fileExists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    if (e.path().filename().string().rfind("setup-events-", 0) != 0) continue;
    std::istringstream in(readFile(e.path().string()));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  }
  return out;
}

// The order of the members counts: the API is built with the sandbox's address and the runner with
// the API, so each must exist before the next and outlive it.
struct SetupBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  SetupBench() {
    cli.options().inSandbox = &box;
    cli.bin().add("systemctl");
    cli.bin().add("sudo");
    // As fuser answers: the port label on standard error, then the process ids.
    cli.bin().addScript("fuser", "printf '42000/tcp:' >&2; printf '  4242'");
    cli.bin().add("journalctl");
    seedInstance(cli.home());
  }
};

// The second run works on the home the first one left, so the test shows both what is installed
// and what a repeat restores, keeps or skips.
TEST(SetupChat, FirstAndSecondRunOnAHealthyInstance) {
  VANDU_REQUIRE_SANDBOX();
  SetupBench b;
  const std::string home = b.cli.home().path();
  // This name is not in the bundle, so writing the bundled files over the old ones would leave it
  // there; the set-up has to remove it.
  b.cli.home().write(".openclaw/extensions/vanduchat/src/old.ts", "stale");

  RunResult first = b.cli.run({"setup", "chat"});
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(first.out, stepLines(home, "✓ added /vanduchat route (port 42000)"));

  for (const auto& [name, bytes] : chat::vanduchatPluginFiles()) {
    EXPECT_EQ(b.cli.home().read(".openclaw/extensions/vanduchat/" + name), bytes) << name;
  }
  for (const auto& [name, bytes] : chat::chatRelayHookFiles()) {
    EXPECT_EQ(b.cli.home().read(".openclaw/hooks/chat-relay/" + name), bytes) << name;
  }
  EXPECT_EQ(b.cli.home().read(".openclaw/hooks/package.json"), R"({"type":"module"})");
  EXPECT_FALSE(b.cli.home().exists(".openclaw/extensions/vanduchat/src/old.ts")) << "a stale module is removed";
  // read_symlink gives the text of the link, so this checks where it points, not whether the
  // target can be opened.
  EXPECT_EQ(std::filesystem::read_symlink(b.cli.home().path(".openclaw/extensions/vanduchat/node_modules/openclaw")),
            home + "/.npm-global/lib/node_modules/openclaw");
  json cfg = json::parse(b.cli.home().read(".openclaw/openclaw.json"));
  EXPECT_EQ(cfg["channels"]["vanduchat"]["webhookToken"], "gwtok-0123456789abcdef");
  EXPECT_EQ(cfg["hooks"]["internal"]["entries"]["chat-relay"]["enabled"], true);
  const std::string caddyfile = b.cli.home().read("Caddyfile");
  // The expected text runs on into the `handle {` line, which pins the place of the route, just
  // before the catch-all, as well as its content.
  EXPECT_THAT(caddyfile, HasSubstr("    handle_path /vanduchat* {\n        reverse_proxy 127.0.0.1:42000 {\n"
                                   "            header_up X-Forwarded-Proto https\n        }\n    }\n\n    handle {\n"));
  // A matching piece of text does not prove the whole file parses, so the real Caddy judges the
  // patched result.
  auto [valid, out] = caddyValidate(caddyfile);
  EXPECT_TRUE(valid) << out;
  // An exact list: step 1 asks the system manager about Caddy and step 7 restarts the user's
  // service. A gateway restart would show up as a third call, and step 8 is expected to leave that
  // alone.
  EXPECT_EQ(b.cli.bin().calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"is-active", "caddy.service"}, {"--user", "restart", "caddy.service"}}));
  // One question is enough, since the first answer already names a listener.
  EXPECT_EQ(b.cli.bin().calls("fuser"), (std::vector<std::vector<std::string>>{{"42000/tcp"}}));

  std::vector<json> events = setupEvents(b.box);
  // Ten steps and one closing entry. It is an ASSERT because the lines below index up to 10.
  ASSERT_EQ(events.size(), 11u);
  const char* names[] = {"system_caddy_check", "ensure_domain", "write_plugin_files", "write_hook_files", "configure_channel",
                         "patch_caddyfile",    "reload_caddy",  "restart_gateway",    "verify_plugin",    "verify_hook"};
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i]["event"], std::string("chat_setup_") + names[i]);
    EXPECT_EQ(events[i]["level"], "info");
    EXPECT_EQ(events[i]["data"].size(), 2u);
  }
  // Entries count from 0, so events[5] belongs to step 6, the Caddyfile.
  EXPECT_EQ(events[5]["data"], (json{{"detail", "added /vanduchat route (port 42000)"}, {"status", "fixed"}}));
  EXPECT_EQ(events[10]["event"], "chat_setup_complete");
  EXPECT_EQ(events[10]["data"], (json{{"step_count", 10}, {"success", true}}));
  EXPECT_TRUE(base::Regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$)").matches(events[0]["ts"].get<std::string>()));

  // Again, with a hooks/package.json of someone else's.
  b.cli.home().write(".openclaw/hooks/package.json", "{\"type\": \"module\"}\n");
  // Two opposite rules in one run: a changed file of the bundle is written anew, while the
  // hooks/package.json that was already there stays as it is, space after the colon included.
  b.cli.home().write(".openclaw/extensions/vanduchat/client.ts", "tampered");
  RunResult second = b.cli.run({"setup", "chat"});
  ASSERT_EQ(second.exitCode, 0) << second;
  EXPECT_EQ(second.out, stepLines(home, "skipped — vanduchat route already present"));
  // Byte for byte what the first run left, so repeating the set-up does not add the route twice.
  EXPECT_EQ(b.cli.home().read("Caddyfile"), caddyfile);
  EXPECT_EQ(b.cli.home().read(".openclaw/hooks/package.json"), "{\"type\": \"module\"}\n") << "an existing file is kept";
  EXPECT_EQ(b.cli.home().read(".openclaw/extensions/vanduchat/client.ts"), chat::vanduchatPluginFiles().at("client.ts"));
  // The second run adds to the log and does not replace it: 11 entries from each run make 22.
  EXPECT_EQ(setupEvents(b.box).size(), 22u);
}

TEST(SetupChat, AnAbortingStepLogsNothing) {
  VANDU_REQUIRE_SANDBOX();
  SetupBench b;
  // Step 5 is the one that needs the key, so the four steps before it still pass and the run ends
  // in the middle.
  std::filesystem::remove(b.cli.home().path(".vandu/api-key"));
  RunResult r = b.cli.run({"setup", "chat"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, ::testing::EndsWith("  [5/10] Configuring openclaw.json... \n"
                                         "If this persists, ask your vandu to run:\n  vandu setup chat\n\n"
                                         "Or contact the vandu team for assistance.\n"));
  EXPECT_THAT(r.err, HasSubstr("✗ VanduChat setup failed: read config params: missing ~/.vandu/api-key\n"));
  // The error that ends the command names the step in front ("configure channel: "), while the
  // line for the user above leaves that out.
  EXPECT_THAT(r.err, ::testing::EndsWith("configure channel: read config params: missing ~/.vandu/api-key\n"));
  // Four steps had passed by then, so an empty log shows that their entries are not written one by
  // one as they finish.
  EXPECT_TRUE(setupEvents(b.box).empty());
  EXPECT_EQ(b.cli.home().read("Caddyfile"), kCaddyfile) << "the run ended before the Caddyfile";
}

// The counterpart of the aborting step: here the failure is printed and logged, the later steps
// still run, and the exit code stays 0. The blocking folder has an entry of its own, so it cannot
// be removed as an empty folder either.
TEST(SetupChat, AFailedHookWriteIsReportedButTheRunSucceeds) {
  VANDU_REQUIRE_SANDBOX();
  SetupBench b;
  // A folder where the hook's handler goes: its write fails, HOOK.md after it is not written.
  std::filesystem::create_directories(b.cli.home().path(".openclaw/hooks/chat-relay/handler.ts/x"));
  RunResult r = b.cli.run({"setup", "chat"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("  [4/10] Writing chat-relay hook... "));
  EXPECT_THAT(r.err, HasSubstr("✗ write handler.ts: "));
  EXPECT_THAT(r.out, HasSubstr("  [10/10] Verifying chat-relay hook... ✓ chat-relay hook installed\n"))
      << "the check only asks whether handler.ts exists";
  EXPECT_FALSE(b.cli.home().exists(".openclaw/hooks/chat-relay/HOOK.md"));
  EXPECT_THAT(r.out, ::testing::EndsWith("✓ VanduChat setup complete\n"));
  std::vector<json> events = setupEvents(b.box);
  // The failed step keeps its place in the log, so there are still 11 entries: index 3 is step 4
  // with level error, and the closing entry at 10 still says success.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[3]["event"], "chat_setup_write_hook_files");
  EXPECT_EQ(events[3]["level"], "error");
  EXPECT_EQ(events[3]["data"]["status"], "error");
  EXPECT_EQ(events[10]["data"]["success"], true);
}

// The listener never comes up: 30 attempts 3 s apart on the fake clock, then the journal.
TEST(SetupChat, APluginThatNeverListensFailsAfterNinetySecondsWithTheJournal) {
  // UserEnv supplies the home that is seeded here and handed to the context. Calling the function
  // in this process is what lets the fake clock take the waits; a started program would sleep for
  // real.
  UserEnv user;
  seedInstance(user.home);
  FakeBin bin;
  bin.add("systemctl");
  bin.add("sudo");
  // fuser exits with 1 when no process holds the port, so each attempt finds nobody listening.
  bin.add("fuser", {.exitCode = 1});
  bin.add("journalctl", {.out = "gateway: plugin vanduchat failed to load\nexit code 1\n"});
  // The fakes come first in the search, so they win over installed programs of the same name; the
  // system folders stay for the tools that are not faked.
  user.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  TempDir events("events");
  FakeClock clock;
  // The run prints to its own IO (the process-wide one stays as it is) and works in its own home.
  output::StringIO cap("");
  // This switch is process-wide, unlike the IO above, so it is turned back after the run; the
  // catch brings a run that throws to that line too.
  output::setNoColor(true);
  RunContext ctx{.io = cap.io(), .clock = clock.clock(), .home = user.home.path()};
  std::string error;
  try {
    // The events folder is an argument, so the log goes to a temporary folder instead of
    // /tmp/openclaw and the test needs no sandbox.
    runSetupChatIn(ctx, events.path());
  } catch (const std::exception& e) {
    error = e.what();
  }
  output::setNoColor(false);
  EXPECT_EQ(error, "setup completed with errors");
  // The clock sleeps only between attempts: 30 attempts have 29 pauses of 3000 ms, 87 s in all.
  // The "90s" of the message is 30 times 3 s.
  EXPECT_EQ(clock.sleeps, std::vector<long>(29, 3000));
  EXPECT_EQ(bin.calls("fuser").size(), 30u);
  // The fake journal ends in a newline and the detail does not: the end of the journal text is
  // trimmed before it is printed and logged.
  const std::string detail =
      "VanduChat not listening on port 42000 after 90s\n\nGateway journal (last 20 lines):\n"
      "gateway: plugin vanduchat failed to load\nexit code 1";
  // The detail is printed twice, at the step when it fails and again in the closing line. Step 10
  // runs in between, so this failure does not abort the run as a missing API key does.
  EXPECT_THAT(cap.err(), HasSubstr("✗ " + detail + "\n"));
  EXPECT_THAT(cap.err(), HasSubstr("✗ VanduChat setup failed: " + detail + "\n"));
  EXPECT_THAT(cap.out(), HasSubstr("  [10/10] Verifying chat-relay hook... ✓ chat-relay hook installed\n"));
  EXPECT_EQ(bin.calls("journalctl"),
            (std::vector<std::vector<std::string>>{{"--user", "-u", "openclaw-gateway.service", "-n", "20", "--no-pager"}}));

  // setupEvents takes a sandbox, so the log of this run is read here from the folder that was
  // passed in.
  std::vector<json> logged;
  for (const auto& e : std::filesystem::directory_iterator(events.path())) {
    std::istringstream in(readFile(e.path().string()));
    for (std::string line; std::getline(in, line);) logged.push_back(json::parse(line));
  }
  ASSERT_EQ(logged.size(), 11u);
  // Index 8 is step 9. Unlike the failed hook write, this failure also turns the closing entry to
  // level error and success false.
  EXPECT_EQ(logged[8]["event"], "chat_setup_verify_plugin");
  EXPECT_EQ(logged[8]["level"], "error");
  EXPECT_EQ(logged[8]["data"]["detail"], detail);
  EXPECT_EQ(logged[10]["level"], "error");
  EXPECT_EQ(logged[10]["data"], (json{{"step_count", 10}, {"success", false}}));
}

// Run by an account (not root) that may not enter the folder of the system Caddyfile (/etc/caddy,
// root's, mode 0700), with no Caddyfile of its own: which file Caddy uses cannot be told, so the
// Caddyfile step fails there, naming the folder and what to change; nothing is created as if it
// were a first install, and Caddy is not reloaded.
TEST(SetupChat, ACaddyfileTheAccountCannotExamineStopsTheRunAtTheCaddyfileStep) {
  // The test changes what is in /etc/caddy and who may enter it, so it runs only where that folder
  // is private to the test.
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  UserEnv user;
  seedInstance(user.home);
  std::filesystem::remove(user.home.path("Caddyfile"));  // the unit names it: not there
  FakeBin bin;
  // fuser is not faked here, since the run has to end at step 6, before the port is examined.
  for (const char* name : {"systemctl", "sudo", "journalctl"}) bin.add(name);
  user.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  TempDir events("events");
  FakeClock clock;
  // The body returns all it saw as one string and checks nothing itself; the comparisons follow
  // once the account and the folder's mode no longer matter.
  const std::string got =
      host::testing::asAccountWithPrivateEtcCaddy(65534, {user.home.path(), events.path()}, bin, 0700, kCaddyfile, [&] {
        output::StringIO cap("");
        output::setNoColor(true);
        RunContext ctx{.io = cap.io(), .clock = clock.clock(), .home = user.home.path()};
        std::string error;
        try {
          runSetupChatIn(ctx, events.path());
        } catch (const std::exception& e) {
          error = e.what();
        }
        const std::string out = cap.out();
        // The output is cut to start at step 6, which leaves out the earlier steps. If step 6 was
        // not reached, find returns npos and substr throws, so the test cannot pass by accident.
        return fmt::format("{}\n[out] {}\n[err] {}", error, out.substr(out.find("  [6/10]")), cap.err());
      });
  // The same reason is expected twice: after "patch Caddyfile: " in the thrown error, and without
  // that prefix in the line for the user.
  const std::string why =
      "cannot tell which Caddyfile is in use (/etc/caddy/Caddyfile cannot be examined): permission denied — the folder "
      "/etc/caddy does not let this user through: give this user search access to it (for instance `sudo chmod o+x "
      "/etc/caddy`), or point Caddy's unit at a Caddyfile this user can read, then run setup chat again";
  EXPECT_EQ(got, "patch Caddyfile: " + why +
                     "\n[out]   [6/10] Patching Caddyfile... \nIf this persists, ask your vandu to run:\n  vandu setup "
                     "chat\n\nOr contact the vandu team for assistance.\n\n[err] ✗ VanduChat setup failed: " +
                     why + "\n");
  // The unit names a Caddyfile in the home and none is there, which looks just like a first
  // install; the run must not settle the doubt by writing one.
  EXPECT_FALSE(user.home.exists("Caddyfile"));
  // Only the question whether the system's Caddy runs (step 1); no reload or restart.
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"is-active", "caddy.service"}}));
}

TEST(SetupChat, TheLongHelpSaysWhatItChangesAndThatItIsSafeToRepeat) {
  FakeAPI api;
  CliRunner cli(api);
  RunResult r = cli.run({"setup", "chat", "--help"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // Only short phrases are looked for, so the rest of the help can be reworded without breaking
  // the test.
  for (const char* said : {"Installs the VanduChat plugin", "patches the Caddyfile", "restarts the services",
                           "safe to re-run"}) {
    EXPECT_THAT(r.out, HasSubstr(said));
  }
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Setting up VanduChat")));  // help only, nothing ran
}

// ---- setup verify-chat ---------------------------------------------------------------------------

TEST(SetupVerifyChat, TextAndJSONFormsWithTheirExitCodes) {
  // Three states of one home, each built on the one before: nothing installed, all installed with
  // index.ts edited, then handler.ts removed as well. The order of the blocks therefore matters.
  FakeAPI api;
  CliRunner cli(api);
  const std::string home = cli.home().path();
  std::string fingerprint;
  {
    // Nothing installed: every file missing, twelve hyphens, exit 1.
    RunResult r = cli.run({"setup", "verify-chat"});
    EXPECT_EQ(r.exitCode, 1) << r;
    std::istringstream in(r.out);
    std::string first;
    std::getline(in, first);
    ASSERT_TRUE(base::Regex("^\\[verify-chat\\] fingerprint=[0-9a-f]{32} files=28$").matches(first)) << first;
    // "[verify-chat] fingerprint=" is 26 characters, 14 up to the space and 12 after it, and the
    // 32 hex digits follow. The ASSERT above makes sure that they are there.
    fingerprint = first.substr(26, 32);
    // The star marks a file the gateway loads, and only those decide the exit code. The hyphens
    // fill the place of the 12 digits of a checksum; the name is padded to a fixed width, so
    // "dist/index.js" has 10 spaces after it and "HOOK.md" has 16.
    EXPECT_THAT(r.out, HasSubstr("\n[verify-chat] * dist/index.js          disk=------------ embed="));
    EXPECT_THAT(r.out, HasSubstr("\n[verify-chat]   HOOK.md                disk=------------ embed="));
    EXPECT_THAT(r.err, HasSubstr("[verify-chat] FAIL — runtime (.ts) drift detected; run `vandu setup chat` to repair\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("verify-chat: runtime drift detected\n"));
    // Drift is a finding of the check and not a wrong call, so the usage text must not follow it.
    EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr("Usage:")));
  }
  for (const auto& [name, bytes] : chat::vanduchatPluginFiles()) cli.home().write(".openclaw/extensions/vanduchat/" + name, bytes);
  for (const auto& [name, bytes] : chat::chatRelayHookFiles()) cli.home().write(".openclaw/hooks/chat-relay/" + name, bytes);
  // Has to come after the loops, which write the bundled index.ts and would undo the edit.
  cli.home().write(".openclaw/extensions/vanduchat/index.ts", "// edited by hand\n");
  {
    // Only index.ts differs: shown, but the check passes.
    RunResult r = cli.run({"setup", "verify-chat"});
    EXPECT_EQ(r.exitCode, 0) << r;
    // The table shows only the first 12 of the 32 digits of an MD5, so both sums are cut the same
    // way here.
    const std::string editedMD5 = chat::md5Bytes("// edited by hand\n");
    EXPECT_THAT(r.out, HasSubstr("\n[verify-chat]   index.ts               disk=" + editedMD5.substr(0, 12) + " embed=" +
                                 chat::md5Bytes(chat::vanduchatPluginFiles().at("index.ts")).substr(0, 12) + " mismatch\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("[verify-chat] OK — runtime files match embedded bundle (* = runtime, gateway-loaded)\n"));
    EXPECT_THAT(r.out, HasSubstr("fingerprint=" + fingerprint + " ")) << "the fingerprint does not depend on the disk";
  }
  // index.ts is still edited, which alone passed above; the missing runtime file is what turns the
  // result to failure.
  std::filesystem::remove(cli.home().path(".openclaw/hooks/chat-relay/handler.ts"));
  {
    RunResult r = cli.run({"setup", "verify-chat", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("[verify-chat]")));
    // The JSON form is one line with a newline at its end, so a script can read it line by line.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    json j = json::parse(r.out);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["fingerprint"], fingerprint);
    ASSERT_EQ(j["files"].size(), 28u);
    std::vector<std::string> order;
    for (const auto& f : j["files"]) order.push_back(f["name"]);
    // Plugin and hook files share one list, sorted by byte value: the capital H puts HOOK.md
    // first, and "dist/index.js" sorts among the plain names. A file added to the bundle has to be
    // added here and to the counts of 28.
    EXPECT_EQ(order, (std::vector<std::string>{"HOOK.md",
                                               "client.ts",
                                               "dist/index.js",
                                               "handler.ts",
                                               "index.ts",
                                               "openclaw-sdk.d.ts",
                                               "openclaw.plugin.json",
                                               "package-lock.json",
                                               "package.json",
                                               "src/account-start.ts",
                                               "src/account.ts",
                                               "src/approvals.ts",
                                               "src/channel.ts",
                                               "src/chat-events.ts",
                                               "src/dispatch.ts",
                                               "src/lanes.ts",
                                               "src/media.ts",
                                               "src/project-sessions.ts",
                                               "src/reply.ts",
                                               "src/runtime.ts",
                                               "src/session-queue.ts",
                                               "src/shared.ts",
                                               "src/turn.ts",
                                               "src/usage.ts",
                                               "src/voice.ts",
                                               "src/webhook.ts",
                                               "table-merge.ts",
                                               "tsconfig.json"}));
    const json& handler = j["files"][3];
    // The whole object is compared, so an extra key fails too. A missing file keeps its path and
    // embedded sum and has an empty disk_md5, not the hyphens of the text form.
    EXPECT_EQ(handler, (json{{"name", "handler.ts"}, {"path", home + "/.openclaw/hooks/chat-relay/handler.ts"}, {"runtime", true},
                             {"disk_md5", ""}, {"embedded_md5", chat::md5Bytes(chat::chatRelayHookFiles().at("handler.ts"))},
                             {"status", "missing"}}));
    // Compared as raw text, because nlohmann's default json sorts its keys when it parses and
    // would hide the order in which they were printed. The expected start is 32 characters long,
    // up to the quote that opens the fingerprint.
    EXPECT_EQ(r.out.substr(0, 32), R"({"success":false,"fingerprint":")") << "keys in declared order";
  }
}

}  // namespace
}  // namespace vandu::commands
