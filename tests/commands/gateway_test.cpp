// `vandu gateway restart`, `gateway report-started` run as the real binary with fake systemctl and
// systemd-run and the fake service API.
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "commands/gateway/gateway.hpp"
#include "commands/root.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Args = std::vector<std::string>;

// Members are built in the order they are declared, and each one needs the one before it: the
// runner takes the API, and the fake systemd takes the runner's bin. Keep that order when adding
// members.
struct GatewayBench : ::testing::Test {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  void SetUp() override {
    // The file ends in a newline, while the tests expect the bare domain in the JSON they receive,
    // so the command has to strip it.
    cli.home().write(".vandu/domain", "box.example.test\n");
    api.on("POST", "/api/v1/my/chat_webhook", 200, "{}");
  }
};

TEST_F(GatewayBench, FromInsideTheGatewayTheRestartIsDeferred) {
  // This variable selects the deferred path. Without it the same command restarts at once, as the
  // next test shows.
  RunResult r = cli.run({"gateway", "restart"}, [](RunOptions& o) { o.env["OPENCLAW_SERVICE_KIND"] = "gateway"; });
  ASSERT_EQ(r.exitCode, 0) << r;

  auto posts = api.find("POST", "/api/v1/my/chat_webhook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].hasHeader("X-Vandu-Event"));
  // The match covers the entire body, so key order, the 13-digit and 6-hex parts of the id and the
  // whole-second UTC timestamp are all fixed. The 45 seconds promised in the text must agree with
  // the timer value checked below.
  EXPECT_THAT(posts[0].body,
              MatchesRegex(R"(\{"action_type":"received","content":"⏳ Updates ready — I'll restart in about 45 seconds\. )"
                           R"(Send me a message after that to continue!","role":"system","channel_id":"vanduchat",)"
                           R"("session_key":"system","message_id":"vd-[0-9]{13}-[0-9a-f]{6}","instance_domain":)"
                           R"("box\.example\.test","timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\})"));
  ASSERT_EQ(sd.runCalls().size(), 1u);
  Args run = sd.runCalls()[0];
  ASSERT_EQ(run.size(), 7u);
  EXPECT_EQ(run[0], "--user");
  EXPECT_EQ(run[1], "--on-active=45");
  EXPECT_THAT(run[2], MatchesRegex("--unit=vandu-gateway-deferred-restart-[0-9]+"));
  EXPECT_EQ(Args(run.begin() + 3, run.end()), (Args{"systemctl", "--user", "restart", "openclaw-gateway.service"}));
  // Seven is the length of "--unit=", so the message must name the same unit that was handed to
  // systemd-run.
  EXPECT_EQ(r.out, "Deferred gateway restart by 45s (unit=" + run[2].substr(7) +
                       ") — invoked from inside gateway cgroup, avoiding mid-conversation cutoff.\n");
  // The restart appears only as arguments to systemd-run. A direct systemctl call here would stop
  // the gateway that the command is running in.
  EXPECT_TRUE(sd.calls().empty());

  // Clearing the routes keeps the requests already recorded, while clearing the bin's calls
  // empties the systemd-run log. That is why both counts below are 1 for different reasons: the
  // post is from the first run, the timer from the second.
  api.clearRoutes();
  cli.bin().clearCalls();
  RunResult q = cli.run({"gateway", "restart", "-q"}, [](RunOptions& o) { o.env["OPENCLAW_SERVICE_KIND"] = "gateway"; });
  ASSERT_EQ(q.exitCode, 0) << q;
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(api.find("POST", "/api/v1/my/chat_webhook").size(), 1u);  // only the first run's
  EXPECT_EQ(sd.runCalls().size(), 1u);
}

TEST_F(GatewayBench, QuietImmediateRestartWaitsForActive) {
  RunResult r = cli.run({"gateway", "restart", "--quiet", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Restarting gateway... ✓ done\nWaiting for gateway... ✓ active\n");
  // The first check already answers active, so one restart and one check are the whole sequence,
  // in that order.
  EXPECT_EQ(sd.calls(), (std::vector<Args>{{"--user", "restart", "openclaw-gateway.service"},
                                            {"--user", "is-active", "openclaw-gateway.service"}}));
  EXPECT_TRUE(sd.runCalls().empty());  // no notifier under --quiet
  EXPECT_TRUE(api.find("POST", "/api/v1/my/chat_webhook").empty());

  // A failed restart ends the command before any waiting: the output has no "Waiting for gateway"
  // line. The unit's error text is joined to the progress line without its newline, and stderr
  // carries just the exit status.
  sd.systemctl().on("--user restart *", {.err = "Job failed\n", .exitCode = 1});
  RunResult f = cli.run({"gateway", "restart", "-q", "--no-color"});
  EXPECT_EQ(f.exitCode, 1) << f;
  EXPECT_EQ(f.out, "Restarting gateway... ! failed: exit status 1 — Job failed\n");
  EXPECT_THAT(f.err, ::testing::EndsWith("\ngateway restart failed: exit status 1\n"));
}

TEST_F(GatewayBench, ReportStarted) {
  api.on("POST", "/api/v1/my/gateway_events", 200, R"({"status":"ok"})");
  RunResult r = cli.run({"gateway", "report-started"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, MatchesRegex(".*\\[vandu gateway report-started\\] firing at=[0-9T:.-]+Z\n"
                                  "\\[vandu gateway report-started\\] ok status=ok\n"));
  auto sent = api.last("POST", "/api/v1/my/gateway_events");
  EXPECT_EQ(sent.json()["instance_domain"], "box.example.test");
  EXPECT_EQ(sent.json()["event"], "started");
  // Skips the three characters of "at=" and reads to the end of the line. The logged time and the
  // sent time must be the same string, so the command may take the time only once.
  const std::size_t at = r.err.find("at=") + 3;
  EXPECT_EQ(sent.json()["at"], r.err.substr(at, r.err.find('\n', at) - at));

  // With no domain the command skips the report and still exits 0. The count of 1 below is the
  // request from the first run.
  std::remove(cli.home().path(".vandu/domain").c_str());
  RunResult none = cli.run({"gateway", "report-started"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_THAT(none.err, HasSubstr("[vandu gateway report-started] no instance domain configured — skipping\n"));
  EXPECT_EQ(api.find("POST", "/api/v1/my/gateway_events").size(), 1u);
}

// The restart itself succeeds but the unit never comes up: a failure (exit 1) after 30 checks a
// second apart, not a success. Run in-process so the 30 seconds pass on the fake clock.
TEST(GatewayRestartRun, FailsWhenTheUnitNeverBecomesActive) {
  FakeAPI api;
  testfix::TestRun run(api);
  FakeBin bin;
  FakeSystemd sd{bin};
  ScopedEnv env;
  // The fake directory comes first so that its systemctl is found ahead of a real one.
  env.set("PATH", bin.dir() + ":/usr/local/bin:/usr/bin:/bin");
  // The tests may themselves run where this variable is set, which would send the call down the
  // deferred path.
  env.unset("OPENCLAW_SERVICE_KIND");
  sd.systemctl().on("--user is-active *", {.out = "activating\n", .exitCode = 3});

  auto failure = testfix::TestRun::failure([&] { runGatewayRestart(run.ctx, true); });
  ASSERT_TRUE(failure) << run.out();
  EXPECT_EQ(errorText(failure), "gateway did not become active within 30 seconds");
  EXPECT_EQ(exitCodeForError(failure), 1);
  EXPECT_EQ(run.out(), "Restarting gateway... ✓ done\nWaiting for gateway... ! not active after 30s\n");
  // There is a one-second sleep after each failed check, the thirtieth included. With the restart,
  // the 30 checks make the 31 calls counted below.
  EXPECT_EQ(run.clock.sleeps, std::vector<long>(30, 1000));
  auto calls = sd.calls();
  ASSERT_EQ(calls.size(), 31u);
  EXPECT_EQ(calls.front(), (Args{"--user", "restart", "openclaw-gateway.service"}));
  EXPECT_EQ(calls.back(), (Args{"--user", "is-active", "openclaw-gateway.service"}));

  // Coming up on the last check is in time.
  FakeBin bin2;
  FakeSystemd sd2{bin2};
  sd2.systemctl().on("--user restart *", {});  // the restart leaves the state to the sequence
  // The first bin still answers "activating" to every check, so the path must move to the second
  // one.
  env.set("PATH", bin2.dir() + ":/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> states(29, "activating");
  states.push_back("active");
  sd2.setActive("openclaw-gateway.service", states);
  testfix::TestRun again(api);
  EXPECT_FALSE(testfix::TestRun::failure([&] { runGatewayRestart(again.ctx, true); })) << again.out();
  // 29 failed checks bring 29 sleeps, and the thirtieth check succeeds without another.
  EXPECT_EQ(again.clock.sleeps, std::vector<long>(29, 1000));
}

}  // namespace
}  // namespace vandu::commands
