// `instance chat-reset`: the request it sends, its table and JSON results, its errors, and the
// reset script itself run by real bash in a temporary home (two resets in the same second keep
// both backups).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands/instance/instance_chat_reset.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;

// Command lines pass this id and instancePath() builds the fake routes from it, so a command that
// asked for a different instance would miss them.
constexpr const char* kResetID = "5b0c1a7e-2f4d-4c3b-9e8a-1d2c3b4a5f60";
const char* kMe = R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})";

std::string instancePath() { return std::string("/api/v1/instances/") + kResetID; }

// Covers the two lookups the command needs before it may run anything: who is calling, and the
// instance's name and status. Tests that get as far as running the script add their own POST
// answer for /exec.
void serveInstance(FakeAPI& api, const std::string& status) {
  api.on("GET", "/api/v1/me", 200, kMe);
  api.on("GET", instancePath(), 200, nlohmann::json{{"id", kResetID}, {"name", "atlas"}, {"status", status}});
}

TEST(ChatReset, SendsTheScriptAndReportsSuccess) {
  FakeAPI api;
  serveInstance(api, "running");
  // The stdout starts and ends with a line break on purpose. Both expected results below show the
  // text without them, so this also pins the trimming.
  api.on("POST", instancePath() + "/exec", 200,
         nlohmann::json{{"stdout", "\ndone: archived 2 transcript(s), cleared sessions.json, gateway restarted\n"},
                        {"stderr", ""},
                        {"exit_code", 0}});
  CliRunner cli(api);

  RunResult r = cli.run({"instance", "chat-reset", kResetID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "Resetting chat session...\n\n"
            "  ✓ done: archived 2 transcript(s), cleared sessions.json, gateway restarted\n\n"
            "✓ Chat session reset for atlas — next message starts fresh\n");
  // Comparing the whole object means an extra or missing field fails too. The command is checked
  // against chatResetScript(), the same text the fixture further down hands to bash, so the script
  // that is sent and the script that is executed can't drift apart.
  nlohmann::json sent = api.last("POST", instancePath() + "/exec").json();
  EXPECT_EQ(sent, (nlohmann::json{{"command", chatResetScript()}, {"timeout", 30}}));

  // In JSON mode the "Resetting" line must vanish, because anything before the object would break
  // a parser. A successful run has no "error" key.
  RunResult j = cli.run({"instance", "chat-reset", kResetID, "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.out,
            "{\n  \"exit_code\": 0,\n  \"instance\": \"atlas\",\n"
            "  \"output\": \"done: archived 2 transcript(s), cleared sessions.json, gateway restarted\"\n}\n");
}

TEST(ChatReset, FailedScriptIsReportedButSucceeds) {
  FakeAPI api;
  serveInstance(api, "running");
  // The script's own exit code 1 is data inside a 200 answer. The command still exits 0 and puts
  // the failure on stderr, leaving just the progress line on stdout. The two leading spaces and
  // the final line break of the script's stderr are trimmed before it is shown.
  api.on("POST", instancePath() + "/exec", 200,
         nlohmann::json{{"stdout", "partial\n"}, {"stderr", "  mv: cannot move 'a.jsonl': Permission denied\n"},
                        {"exit_code", 1}});
  CliRunner cli(api);
  RunResult r = cli.run({"instance", "chat-reset", kResetID, "--no-color"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Resetting chat session...\n\n");
  EXPECT_THAT(r.err, HasSubstr("✗ Reset failed: mv: cannot move 'a.jsonl': Permission denied\n"));

  // The JSON form carries both streams of a failed run: partial stdout stays in "output" and the
  // trimmed stderr goes into "error".
  RunResult j = cli.run({"instance", "chat-reset", kResetID, "-o", "json"});
  EXPECT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.json(), (nlohmann::json{{"instance", "atlas"},
                                      {"exit_code", 1},
                                      {"output", "partial"},
                                      {"error", "mv: cannot move 'a.jsonl': Permission denied"}}));
}

// Each block builds its own FakeAPI, so routes and request counts from one case can't affect the
// next.
TEST(ChatReset, Errors) {
  {
    FakeAPI api;
    serveInstance(api, "stopped");
    CliRunner cli(api);
    RunResult r = cli.run({"instance", "chat-reset", kResetID});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("instance atlas is not running (status: stopped)\n"));
    // The status check has to come before the exec request: nothing may be sent to an instance
    // that isn't running.
    EXPECT_EQ(api.count("POST", instancePath() + "/exec"), 0u);
  }
  {
    FakeAPI api;
    api.on("GET", "/api/v1/me", 200, kMe);
    api.on("GET", instancePath(), 404, R"({"error":"instance not found"})");
    CliRunner cli(api);
    RunResult r = cli.run({"instance", "chat-reset", kResetID});
    // A missing instance gives exit code 3, unlike the 1 used for a stopped instance or an
    // unreadable answer.
    EXPECT_EQ(r.exitCode, 3) << r;
    EXPECT_THAT(r.err, HasSubstr("get instance: "));
  }
  {
    FakeAPI api;
    serveInstance(api, "running");
    api.on("POST", instancePath() + "/exec", 200, "oops");
    CliRunner cli(api);
    RunResult r = cli.run({"instance", "chat-reset", kResetID});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("parse response: "));
  }
}

TEST(ChatReset, ApprovalRunsTheWholeResetAgain) {
  FakeAPI api;
  serveInstance(api, "running");
  // Answers are given in order: the first POST is held for confirmation, the lookup of c-1 reports
  // approval, and the second POST then succeeds.
  api.onSequence("POST", instancePath() + "/exec",
                 {Reply::json(403, {{"error", "confirmation_required"},
                                    {"confirmation_id", "c-1"},
                                    {"confirmation_url", "https://vandu.app/confirm/c-1"}}),
                  Reply::json(200, {{"stdout", "done"}, {"stderr", ""}, {"exit_code", 0}})});
  api.on("GET", "/api/v1/confirmations/c-1", 200, R"({"status":"approved"})");
  CliRunner cli(api);
  RunResult r = cli.run({"instance", "chat-reset", kResetID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The progress line appears twice because approval restarts the command from the top and doesn't
  // merely resend the POST. The instance is therefore fetched twice as well, and the repeated POST
  // carries the confirmation id in its header.
  EXPECT_EQ(r.out,
            "Resetting chat session...\n\nResetting chat session...\n\n  ✓ done\n\n"
            "✓ Chat session reset for atlas — next message starts fresh\n");
  EXPECT_EQ(api.count("GET", instancePath()), 2u);
  EXPECT_EQ(api.last("POST", instancePath() + "/exec").header("X-Confirmation-Id"), "c-1");
}

// ---- the script, run by bash ----

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives entries in no defined order, so the names are sorted before they are
  // compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the script for real against a throwaway home. GoogleTest builds a new fixture object for
// each test, so files and recorded calls last across several runScript() calls within one test but
// not into the next.
class ChatResetScript : public ::testing::Test {
 protected:
  bench::RunResult runScript() {
    bench::RunOptions o;
    o.home = home.path();
    // Fakes come first on the path and hide the real programs of the same name. A program without
    // a fake, such as date in the last test, is the system's own.
    o.pathFirst = {bin.dir()};
    return bench::runProgram("bash", {"-c", chatResetScript()}, o);
  }
  std::string sessions() const { return home.path(".openclaw/agents/main/sessions"); }

  bench::TempHome home;
  bench::FakeBin bin;
};

TEST_F(ChatResetScript, TwoResetsInTheSameSecondKeepBothBackups) {
  // A fixed clock makes every run in this test fall in the same second, so the clash of backup
  // names happens each time and not by luck.
  bin.add("date", {.out = "1700000000\n"});
  bin.add("systemctl");
  home.write(".openclaw/agents/main/sessions/s1.jsonl", "first transcript\n");
  home.write(".openclaw/agents/main/sessions/sessions.json", R"({"main":"s1"})" "\n");

  RunResult first = runScript();
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(first.out, "done: archived 1 transcript(s), cleared sessions.json, gateway restarted\n");

  // The gateway starts a new session before the second reset, still within the same second.
  home.write(".openclaw/agents/main/sessions/s2.jsonl", "second transcript\n");
  home.write(".openclaw/agents/main/sessions/sessions.json", R"({"main":"s2"})" "\n");
  RunResult second = runScript();
  ASSERT_EQ(second.exitCode, 0) << second;
  EXPECT_EQ(second.out, "done: archived 1 transcript(s), cleared sessions.json, gateway restarted\n");

  // The first run uses the suffix 1700000000. In the second run that name is taken for
  // sessions.json, so it moves on to 1700000000-1. s2.jsonl gets -1 too, although no s2 backup
  // exists yet: one suffix serves the whole run, which keeps files archived together recognisable.
  EXPECT_EQ(listDir(sessions()),
            (std::vector<std::string>{"s1.jsonl.reset.1700000000", "s2.jsonl.reset.1700000000-1", "sessions.json",
                                      "sessions.json.reset.1700000000", "sessions.json.reset.1700000000-1"}));
  EXPECT_EQ(home.read(".openclaw/agents/main/sessions/sessions.json.reset.1700000000"), "{\"main\":\"s1\"}\n");
  EXPECT_EQ(home.read(".openclaw/agents/main/sessions/sessions.json.reset.1700000000-1"), "{\"main\":\"s2\"}\n");
  EXPECT_EQ(home.read(".openclaw/agents/main/sessions/sessions.json"), "{}\n");
  EXPECT_EQ(home.read(".openclaw/agents/main/sessions/s1.jsonl.reset.1700000000"), "first transcript\n");
  // One restart per run, so two entries after two resets.
  EXPECT_EQ(bin.calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "openclaw-gateway.service"},
                                                   {"--user", "restart", "openclaw-gateway.service"}}));

  // A third reset finds nothing new to archive and leaves the earlier archives alone.
  RunResult third = runScript();
  ASSERT_EQ(third.exitCode, 0) << third;
  EXPECT_EQ(third.out, "done: archived 0 transcript(s), cleared sessions.json, gateway restarted\n");
  // sessions.json is backed up on each run, even when it holds just the {} left by the previous
  // one, and here takes the next free suffix, -2. It doesn't count as a transcript, hence
  // "archived 0".
  EXPECT_EQ(home.read(".openclaw/agents/main/sessions/sessions.json.reset.1700000000-2"), "{}\n");
  EXPECT_TRUE(home.exists(".openclaw/agents/main/sessions/s1.jsonl.reset.1700000000"));
}

TEST_F(ChatResetScript, NoSessionFolderAndFailingRestart) {
  bin.add("systemctl", {.err = "Failed to connect to bus\n", .exitCode = 1});
  // The home is still empty here. A missing session folder is a normal outcome with exit code 0,
  // not an error.
  RunResult none = runScript();
  EXPECT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "no session directory found — nothing to reset\n");

  home.write(".openclaw/agents/main/sessions/a.jsonl", "a");
  RunResult r = runScript();  // real date; a failing restart is ignored
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "done: archived 1 transcript(s), cleared sessions.json, gateway restarted\n");
  // The fake's "Failed to connect to bus" must not leak into the script's stderr.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vandu::commands
