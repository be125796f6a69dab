// The repair and update triggers: the phase-log follower on a fake clock (finished, failed, timed
// out, skipped reads, slow reads, the end rules of each command), the whole follow in process
// against the fake API, and the one-request triggers and fix-log through the built binary.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "commands/instance/phase_follower.hpp"
#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using commands::FollowOutcome;
using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Follows a repair from trigger to end. The command first reads the log to note the ids already
// there, then posts the trigger, then reads the log again at two-second ticks; entries it has not
// seen are printed, and the start of a message decides between finished and failed. After five
// minutes without such a message it gives up. Under -o json it stops after the trigger's reply and
// does not follow.
api::InstanceLog entry(std::string id, std::string message, std::string type = "info") {
  return {.ID = std::move(id), .LogType = std::move(type), .Message = std::move(message)};
}

// Scripted log reads: each read takes the next answer (the last one repeats); an empty optional
// is a failed read.
struct ScriptedLog {
  // Must hold at least one answer before the first read, since front() on an empty deque is
  // undefined.
  std::deque<std::optional<std::vector<api::InstanceLog>>> answers;
  int reads = 0;
  commands::PhaseLogReader reader() {
    return [this] {
      ++reads;
      // Taken as a copy, because pop_front() below destroys the element.
      auto a = answers.front();
      if (answers.size() > 1) answers.pop_front();
      if (!a) throw Error("read failed");
      return *a;
    };
  }
};

class Follower : public ::testing::Test {
 protected:
  FakeAPI api;  // unused by the follower itself; the run context needs one
  TestRun run{api};
  // Bound to a member of run, so it has to be declared after it, and run in turn needs api:
  // members are built in order of declaration.
  bench::FakeClock& clock = run.clock;
  ScriptedLog log;
};

TEST_F(Follower, PrintsNewEntriesOldestFirstUntilThisRunsEnd) {
  // The log holds an earlier run's end entry; the snapshot hides it.
  const std::set<std::string> snapshot = {"old1"};
  // Replies list the newest entry first, and the follower prints them reversed. Tick 1 prints n1
  // and skips old1; tick 2 prints n2 and n3, since n1 has been shown. Without the snapshot, old1
  // would be taken for the end at tick 1. n2 gets a cross for its error type but does not end the
  // run, as its message has no end prefix.
  log.answers = {std::vector{entry("n1", "Checking version"), entry("old1", "Repair complete")},
                 std::vector{entry("n3", "Repair complete: all good"), entry("n2", "Caddy broken", "error"),
                             entry("n1", "Checking version"), entry("old1", "Repair complete")}};
  auto outcome = commands::followPhaseLog(run.ctx, commands::kMagicFixFollow, log.reader(), snapshot);
  EXPECT_EQ(outcome, FollowOutcome::Finished);
  EXPECT_EQ(run.out(),
            "  ✓ Checking version\n"
            "  ✗ Caddy broken\n"
            "  ✓ Repair complete: all good\n"
            "\n"
            "✓ Magic fix finished\n");
  // Two reads, two sleeps: the wait comes before each read, and nothing is waited for after the
  // end.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000, 2000}));
  EXPECT_EQ(log.reads, 2);
}

TEST_F(Follower, FailureLineGoesToStandardErrorAndFailedReadsAreSkipped) {
  log.answers = {std::nullopt, std::vector{entry("n1", "Fix failed: bot token revoked", "error")}};
  auto outcome = commands::followPhaseLog(run.ctx, commands::kFixTelegramFollow, log.reader(), {});
  EXPECT_EQ(outcome, FollowOutcome::Failed);
  // The empty line that closes the list goes to standard output, and the verdict to standard
  // error. The failed read costs one tick and prints nothing.
  EXPECT_EQ(run.out(), "  ✗ Fix failed: bot token revoked\n\n");
  EXPECT_EQ(run.err(), "✗ Telegram fix failed\n");
  EXPECT_EQ(log.reads, 2);
}

TEST_F(Follower, TimesOutAfterFiveMinutesAndSaysSo) {
  // A lower-case success prefix is no end marker.
  log.answers = {std::vector{entry("n1", "repair complete")}};
  auto outcome = commands::followPhaseLog(run.ctx, commands::kMagicFixFollow, log.reader(), {});
  EXPECT_EQ(outcome, FollowOutcome::TimedOut);
  // The same entry comes back on each read and is printed once, because its id is remembered after
  // the first.
  EXPECT_EQ(run.out(), "  ✓ repair complete\n! Timed out waiting for repair to complete (5 min)\n");
  EXPECT_EQ(log.reads, 149);  // ticks at 2 s … 298 s; the deadline comes before the 300 s tick
  long slept = 0;
  for (long s : clock.sleeps) slept += s;
  // The 149 ticks take 298 s, and the wait for the deadline adds the last 2 s.
  EXPECT_EQ(slept, 300000);
}

TEST_F(Follower, ASlowReadLeavesOneTickWaitingAndDropsTheRest) {
  int reads = 0;
  commands::PhaseLogReader slow = [&] {
    // Ticks fall due at 4, 6 and 8 s while this read runs. One of them is kept and the other two
    // are lost, so three reads need two sleeps.
    if (++reads == 1) clock.advance(milliseconds(7000));  // the first read takes 7 s
    if (reads == 3) return std::vector{entry("n1", "Update complete")};
    return std::vector<api::InstanceLog>{};
  };
  commands::followPhaseLog(run.ctx, commands::kUpdateOpenClawFollow, slow, {});
  // Tick at 2 s; the read ends at 9 s with a tick waiting, which fires at once; then every 2 s.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000, 2000}));
  EXPECT_EQ(reads, 3);
}

TEST(JudgeTick, EndRulesOfEachCommand) {
  using V = std::vector<api::InstanceLog>;
  const V mixed = {entry("b", "Update complete"), entry("a", "Update failed: npm")};
  // Oldest first, the reverse of the reply, which is the order the follower prints in. The
  // pointers refer into mixed, which has to outlive them.
  std::vector<const api::InstanceLog*> printed = {&mixed[1], &mixed[0]};
  // A tick that holds a failure entry is a failure, even beside a success entry.
  EXPECT_EQ(commands::judgeTick(commands::kUpdateOpenClawFollow, mixed, printed, {}), FollowOutcome::Failed);
  // update-openclaw looks only at what this tick printed.
  EXPECT_EQ(commands::judgeTick(commands::kUpdateOpenClawFollow, mixed, {}, {}), std::nullopt);

  // magic-fix: the first entry of this run in reply order decides, snapshot entries never do.
  const V repair = {entry("x", "Repair failed"), entry("y", "Repair complete"), entry("z", "Repair complete")};
  // x is first in the reply and is a failure. With x in the snapshot, y comes first and the same
  // reply means finished; with the three ids in it, nothing of this run is left and the follow
  // goes on. The prefix has to open the message, so the same words after "Step: " do not count.
  EXPECT_EQ(commands::judgeTick(commands::kMagicFixFollow, repair, {}, {}), FollowOutcome::Failed);
  EXPECT_EQ(commands::judgeTick(commands::kMagicFixFollow, repair, {}, {"x"}), FollowOutcome::Finished);
  EXPECT_EQ(commands::judgeTick(commands::kMagicFixFollow, repair, {}, {"x", "y", "z"}), std::nullopt);
  EXPECT_EQ(commands::judgeTick(commands::kMagicFixFollow, V{entry("w", "Step: Repair complete")}, {}, {}),
            std::nullopt);
}

// ---- the whole follow against the fake API --------------------------------------------------------

class FollowRun : public ::testing::Test {
 protected:
  // Members are ready before a constructor body runs, so api can be used here although it is
  // declared last.
  FollowRun() { approveAtOnce(api); }
  const std::string logs = fmt::format("/api/v1/instances/{}/logs", kID);
  const std::string trigger = fmt::format("/api/v1/instances/{}/self_repair", kID);
  static Reply logReply(const std::vector<nlohmann::json>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& x : entries) list.push_back(x);
    return Reply::json(200, list);
  }
  // The type is info for each entry made here, so even a failure message prints with a check mark:
  // the mark comes from log_type, the outcome from the message.
  static nlohmann::json e(const std::string& id, const std::string& msg) {
    return {{"id", id}, {"log_type", "info"}, {"message", msg}, {"phase", "self_repair"}};
  }
  FakeAPI api;
};

TEST_F(FollowRun, FromTriggerToFinishedFailedAndTimedOut) {
  struct Case {
    std::string last;  // the message of this run's newest entry
    FollowOutcome outcome;
    std::string tail;  // end of standard output
  };
  const Case cases[] = {
      {"Repair complete", FollowOutcome::Finished, "  ✓ Restarting gateway\n  ✓ Repair complete\n\n✓ Magic fix finished\n"},
      {"Repair failed: disk full", FollowOutcome::Failed, "  ✓ Restarting gateway\n  ✓ Repair failed: disk full\n\n"},
      {"Still working", FollowOutcome::TimedOut,
       "  ✓ Restarting gateway\n  ✓ Still working\n! Timed out waiting for repair to complete (5 min)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    // clear() drops the recorded requests and clearRoutes() the routes, so the approval routes
    // have to be set up again for each case.
    api.clear();
    api.clearRoutes();
    approveAtOnce(api);
    api.onSequence("GET", logs,
                   {logReply({e("old", "Repair complete")}),                                   // snapshot
                    logReply({e("n1", "Restarting gateway"), e("old", "Repair complete")}),    // tick 1
                    logReply({e("n2", c.last), e("n1", "Restarting gateway"), e("old", "Repair complete")})});
    api.on("POST", trigger, 200, R"({"status":"enqueued"})");
    TestRun run(api);
    auto outcome = commands::runRemoteMagicFix(run.ctx, kID);
    ASSERT_EQ(outcome, c.outcome);
    EXPECT_EQ(run.out(), "Magic fix enqueued — polling for progress...\n\n" + c.tail);

    // The snapshot is read before the trigger, which carries no body.
    auto sent = commandRequests(api);
    // The order matters: a snapshot taken after the trigger could already hold entries of this
    // run, and those would then be hidden.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, "phase=self_repair&per_page=100");
    EXPECT_EQ(sent[1].path, trigger);
    EXPECT_EQ(sent[1].body, "");
  }
}

TEST_F(FollowRun, AfterAnApprovalTheWholeRunStartsAgainWithTheSnapshot) {
  api.on("GET", logs, 200, nlohmann::json::array({e("n1", "Repair complete")}));
  api.onSequence("POST", trigger, {approvalChallenge(), Reply::json(200, {{"ok", true}})});
  TestRun run(api, Format::JSON);
  auto outcome = commands::runRemoteMagicFix(run.ctx, kID);
  // There is no outcome to report, as under JSON the reply to the trigger is printed and the
  // command returns.
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(run.out(), "{\n  \"ok\": true\n}\n");
  auto reads = api.find("GET", logs);
  ASSERT_EQ(reads.size(), 2u) << "one snapshot per run, no follow under -o json";
  // The confirmation id goes with the first request of the repeated run, which is the snapshot
  // read; the second POST carries none.
  EXPECT_EQ(reads[1].header("X-Confirmation-Id"), "c1");
  EXPECT_FALSE(api.find("POST", trigger)[1].hasHeader("X-Confirmation-Id"));
  EXPECT_TRUE(run.clock.sleeps.empty());
}

TEST_F(FollowRun, AFailedTriggerEndsWithItsError) {
  api.on("GET", logs, 500, "oops");
  api.on("POST", trigger, 422, R"({"error":"instance is stopped"})");
  TestRun run(api);
  EXPECT_THROW(commands::runRemoteMagicFix(run.ctx, kID), api::APIError);
  // The line that announces the run is printed after the trigger has been accepted, so a refusal
  // leaves standard output empty.
  EXPECT_EQ(run.out(), "");
}

// ---- through the binary ----------------------------------------------------------------------------

class RepairCommands : public AdminBench {
 protected:
  RepairCommands() { api.on("GET", "/api/v1/instances", 200, twoInstances()); }
};

TEST_F(RepairCommands, TriggersUnderJsonPrintTheReplyAndReturnAtOnce) {
  api.on("GET", "/api/v1/instances/*/logs", 200, "[]");
  const std::pair<std::string, std::string> commandsAndPaths[] = {
      {"magic-fix", "self_repair"}, {"fix", "self_repair"},
      {"fix-telegram", "fix_telegram"}, {"update-openclaw", "update_openclaw"}};
  for (const auto& [command, action] : commandsAndPaths) {
    SCOPED_TRACE(command);
    // Clears the record but not the routes, so the count of log reads further down is for this
    // command alone, and the list and log routes still answer.
    api.clear();
    api.on("POST", "/api/v1/instances/*/" + action, 200, R"({"job":"j1","queued":true})");
    RunResult r = cli.run({"instance", command, "alpha", "-o", "json"});
    ASSERT_EQ(r.exitCode, 0) << r;
    ASSERT_TRUE(jqParses(r.out));
    EXPECT_EQ(r.out, "{\n  \"job\": \"j1\",\n  \"queued\": true\n}\n");
    EXPECT_EQ(api.last("GET", "/api/v1/instances/*/logs").param("phase"), action);
    EXPECT_EQ(api.count("GET", "/api/v1/instances/*/logs"), 1u);
    if (command == "fix") {
      // Only the pre-run's plain-HTTP warning comes before the hint.
      EXPECT_THAT(r.err, StartsWith("WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n"
                                    "Hint: \"fix\" has been renamed to \"magic-fix\"\n\n"));
    } else {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Hint")));
    }
  }
}

TEST_F(RepairCommands, MagicFixFollowsToTheEndInTheBinary) {
  // The first answer serves the snapshot and the second the first tick. The entry has no log_type
  // and still gets a check mark.
  api.onSequence("GET", "/api/v1/instances/*/logs",
                 {Reply::json(200, nlohmann::json::array()),
                  Reply::json(200, nlohmann::json::array({{{"id", "1"}, {"message", "Repair complete"}}}))});
  api.on("POST", "/api/v1/instances/*/self_repair", 200, "{}");
  RunResult r = cli.run({"instance", "magic-fix", "alpha", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Magic fix enqueued — polling for progress...\n\n  ✓ Repair complete\n\n✓ Magic fix finished\n");
}

TEST_F(RepairCommands, ConfigureRegenerateCaddyAndSyncGatewayToken) {
  api.on("POST", "/api/v1/instances/*/configure", 200, R"({"queued":true})");
  api.on("POST", "/api/v1/instances/*/regenerate_caddy", 200, R"({"ok":true})");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    nlohmann::json body;
    std::string out;
  };
  // A port of 0 counts as not given: the body is the same empty object as without the flag, while
  // 3080 is sent as a number. An empty object is still a body, unlike the magic-fix trigger, which
  // sends none.
  const Case cases[] = {
      {{"configure", "alpha"}, "configure", nlohmann::json::object(),
       "✓ Instance aaaaaaaa configuration started (Vandu AI)\n"},
      {{"configure", "alpha", "--telegram", "123:abc"}, "configure", {{"telegram_bot_token", "123:abc"}},
       "✓ Instance aaaaaaaa configuration started (Vandu AI)\n"},
      {{"regenerate-caddy", "alpha"}, "regenerate_caddy", nlohmann::json::object(),
       "✓ Caddy config regenerated for instance aaaaaaaa\n"},
      {{"regenerate-caddy", "alpha", "--web-port", "3080"}, "regenerate_caddy", {{"web_port", 3080}},
       "✓ Caddy config regenerated for instance aaaaaaaa\n"},
      {{"regenerate-caddy", "alpha", "--web-port", "0"}, "regenerate_caddy", nlohmann::json::object(),
       "✓ Caddy config regenerated for instance aaaaaaaa\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"instance"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(api.last("POST", "/api/v1/instances/*/" + c.path).json(), c.body);
    args.insert(args.end(), {"-o", "json"});
    RunResult j = cli.run(args);
    ASSERT_EQ(j.exitCode, 0) << j;
    EXPECT_TRUE(jqParses(j.out)) << j;
  }

  // The changed field picks the wording. A reply that cannot be parsed does not fail the command;
  // it drops the remark about the token and reports plain success.
  const std::pair<std::string, std::string> syncCases[] = {
      {R"({"changed":true,"message":"m"})", "✓ Gateway token synced for instance aaaaaaaa (token was out of date)\n"},
      {R"({"changed":false,"message":"m"})", "✓ Gateway token already in sync for instance aaaaaaaa\n"},
      {"not json", "✓ Gateway token synced for instance aaaaaaaa\n"},
  };
  for (const auto& [reply, out] : syncCases) {
    api.on("POST", "/api/v1/instances/*/sync_gateway_token", Reply::text(200, reply));
    RunResult r = cli.run({"instance", "sync-gateway-token", "alpha"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, out);
  }
  // The route still gives the last reply of the loop, and text that is not JSON is passed on as it
  // came, with a line break.
  RunResult j = cli.run({"instance", "sync-gateway-token", "alpha", "-o", "json"});
  EXPECT_EQ(j.out, "not json\n");
}

TEST_F(RepairCommands, FixLogShowsTheLastRunOldestFirst) {
  api.on("GET", "/api/v1/instances/*/logs", 200, "[]");
  RunResult empty = cli.run({"instance", "fix-log", "alpha", "--no-color"});
  ASSERT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "! No repair logs found\n");

  api.on("GET", "/api/v1/instances/*/logs", 200, R"([
    {"id":"2","log_type":"error","message":"Caddy broken","phase":"self_repair","created_at":"T2"},
    {"id":"1","log_type":"warn","message":"Checking","phase":"self_repair","created_at":"T1"}])");
  RunResult r = cli.run({"instance", "fix-log", "alpha", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The reply is newest first and gets turned round here, T1 before T2; under JSON below it keeps
  // the service's order, so index 0 is T2. A warn entry gets a check mark, an error entry the
  // cross.
  EXPECT_EQ(r.out, "Magic Fix repair logs\n\n  T1 ✓ Checking\n  T2 ✗ Caddy broken\n");
  EXPECT_EQ(api.last("GET", "/api/v1/instances/*/logs").query, "phase=self_repair&per_page=100");

  RunResult j = cli.run({"instance", "fix-log", "alpha", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  EXPECT_EQ(j.json()[0], nlohmann::json({{"created_at", "T2"}, {"id", "2"}, {"log_type", "error"},
                                         {"message", "Caddy broken"}, {"phase", "self_repair"}}));
}

}  // namespace
}  // namespace vandu::instancetest
