// The gateway restart service: the busy rule over the chat log, the automatic restart deferred
// while a chat is in flight (with the pending marker that makes the re-run restart), the manual
// restart with its chat notice, and notifyChat's record and failure log.
#include "host/gateway_restart.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "base/proc.hpp"
#include "host_bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::host {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Drives the gateway restart code against a fake clock, a fake systemd and a fake chat API,
// collecting log lines and notices for comparison. Stamps in the chat logs are written relative to
// this fixed instant, which the busy check takes as an argument and the fixture loads into its
// clock. RestartBench builds the environment a restart call receives, so a test shapes the outcome
// beforehand through the chat log, the fake programs or the API answer. One test runs a deferral
// and its re-run in sequence, linked by the marker file in the temporary home.
const base::Time kNow = base::parseRFC3339("2026-03-25T10:00:00Z");

// The window reaches five minutes back from 10:00:00, so the 09:54:59 case is one second too old.
// A newer line without a marker is passed over, while a later DISPATCH_END cancels the earlier
// marker. File order counts: a last line stamped 09:50 gives not busy although the line before it
// is a minute old.
TEST(GatewayBusyTest, NewestMarkerWithinTheWindowDecides) {
  TempDir dir;
  const std::string log = dir.path("chat-relay.log");
  struct Case {
    std::string content;
    bool busy;
    // Marker name, then the stamp: fractions of a second are dropped, but an offset such as +02:00
    // is kept, not turned into UTC.
    std::string signal;
  } cases[] = {
      {"2026-03-25T09:59:00.123Z [info] Stream Delta → Rails len=4\n", true, "stream_delta@2026-03-25T09:59:00Z"},
      {"2026-03-25T09:58:00Z [info] Hook fired: message:received\n2026-03-25T09:59:00Z [info] DISPATCH_END\n", false, ""},
      {"2026-03-25T09:58:00Z [info] DISPATCH_END\nnot a stamp Deliver AI → Rails\n", false, ""},
      {"2026-03-25T09:58:00Z [info] Deliver AI → Rails\ngarbage line\n\n2026-03-25T09:59:59Z [info] other\n", true,
       "deliver_ai@2026-03-25T09:58:00Z"},
      {"2026-03-25T11:58:00+02:00 [info] Deliver Activity → Rails\n", true, "deliver_activity@2026-03-25T11:58:00+02:00"},
      {"2026-03-25T09:54:59Z [info] Stream Delta → Rails\n", false, ""},
      {"2026-03-25T09:59:00Z [info] Stream Delta → Rails\n2026-03-25T09:50:00Z [info] newer line out of order\n", false, ""},
      {" 2026-03-25T09:59:00Z Stream Delta → Rails\n", false, ""},
  };
  for (const auto& c : cases) {
    writeFile(log, c.content);
    BusyState s = gatewayBusyFromLog(5min, log, kNow);
    EXPECT_EQ(s.busy, c.busy) << c.content;
    EXPECT_EQ(s.signal, c.signal) << c.content;
  }
  // A log that does not exist counts as quiet, so it cannot hold a restart back.
  EXPECT_FALSE(gatewayBusyFromLog(5min, dir.path("missing.log"), kNow).busy);
}

// Member order matters: sd is built on env.bin and client on the address of api, so both must come
// after what they use.
struct RestartBench : ::testing::Test {
  HostEnv env;
  FakeSystemd sd{env.bin};
  FakeClock clock;
  FakeAPI api;
  std::shared_ptr<api::Client> client = api::NewClient(api.url(), "k");
  std::vector<std::string> lines, printed, warned, succeeded;
  std::vector<std::string> repairs;
  TempDir tmp;

  // Each call gives a new environment, but they share the fixture's vectors, so a second run in a
  // test adds to what the first left unless the test clears it.
  GatewayRestartEnv restartEnv() {
    GatewayRestartEnv e;
    // A bare pointer; the fixture's shared_ptr keeps the client alive during the call.
    e.client = client.get();
    e.clock = clock.clock();
    e.home = env.home();
    e.chatLogPath = tmp.path("chat-relay.log");
    e.logLine = [this](const std::string& l) { lines.push_back(l); };
    e.print = [this](const std::string& l) { printed.push_back(l); };
    e.warn = [this](const std::string& l) { warned.push_back(l); };
    e.success = [this](const std::string& l) { succeeded.push_back(l); };
    // Flattens the record to one string. nlohmann::json sorts object keys, so dump() gives a fixed
    // text to compare.
    e.repairLog = [this](const std::string& ev, const std::string& level, const nlohmann::json& data) {
      repairs.push_back(ev + " " + level + " " + data.dump());
    };
    return e;
  }
  void SetUp() override {
    clock.wall = base::toTimePoint(kNow);
    // The notice is posted only when a domain is on file, so the tests that expect a post depend
    // on this.
    env.user.home.write(".vandu/domain", "box.example.test\n");
    api.on("POST", "/api/v1/my/chat_webhook", 200, "{}");
  }
};

TEST_F(RestartBench, AutoRestartWhileBusyIsDeferredAndNotLost) {
  writeFile(tmp.path("chat-relay.log"), "2026-03-25T09:58:30Z [info] Stream Delta → Rails\n");
  // False here means put off; the manual test gets the same value for a restart that failed. The
  // log's marker is 90 seconds old, well inside the window.
  EXPECT_FALSE(restartGatewayForUpdate("Applying configuration updates", true, restartEnv()));

  const std::string self = base::selfExecutable();
  const std::string selfDir = self.substr(0, self.rfind('/'));
  ASSERT_EQ(sd.runCalls().size(), 1u);
  // The unit name ends in the clock's time in nanoseconds, predictable here because the clock is
  // set to kNow.
  const std::string unit = "vandu-update-deferred-restart-" + std::to_string(base::unixNanos(kNow));
  // PATH is spelled out because a service started by systemd-run does not inherit the caller's
  // environment. The 300 is the delay in seconds, logged below as 5min and 5m0s.
  EXPECT_EQ(sd.runCalls()[0],
            (Args{"--user", "--on-active=300", "--unit=" + unit,
                  "--setenv=PATH=" + selfDir + ":" + env.home() + "/.local/bin:" + env.home() +
                      "/.npm-global/bin:/usr/local/bin:/usr/bin:/bin",
                  self, "update", "--auto"}));
  EXPECT_TRUE(sd.calls().empty());  // nothing restarted now
  EXPECT_TRUE(api.requests().empty());
  // The marker stores the reason, so the re-run can report it again.
  EXPECT_EQ(env.user.home.read(".vandu/gateway-restart-pending"), "Applying configuration updates\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex("\\[vandu update\\] auto gateway restart: starting reason=\"Applying configuration "
                                     "updates\" pid=[0-9]+ invocation=.*"));
  EXPECT_EQ(lines[1], "[vandu update] auto gateway restart: deferred reason=\"Applying configuration updates\" "
                      "busy_signal=\"stream_delta@2026-03-25T09:58:30Z\" (rescheduling in 5min)");
  EXPECT_EQ(lines[2], "[vandu update] auto gateway restart: deferred reason=\"Applying configuration updates\" unit=" +
                          unit + " delay=5m0s");

  // The re-run finds nothing else to change; the marker makes it restart once the chat is quiet.
  writeFile(tmp.path("chat-relay.log"), "2026-03-25T09:59:30Z [info] DISPATCH_END\n");
  lines.clear();
  // No reason is passed here; the one in the repair record below comes from the marker.
  EXPECT_TRUE(restartPendingGatewayForUpdate(true, restartEnv()));
  EXPECT_EQ(sd.calls(), (std::vector<Args>{{"--user", "restart", "openclaw-gateway.service"}}));
  EXPECT_FALSE(env.user.home.exists(".vandu/gateway-restart-pending"));
  // Zero because this mode takes no pause, unlike the 2 seconds of the manual restart.
  EXPECT_EQ(lines.back(), "[vandu update] auto gateway restart: completed duration=0s");
  EXPECT_EQ(repairs, (std::vector<std::string>{
                         R"(gateway_restart_ok warn {"duration_ms":0,"mode":"auto","reason":"Applying configuration updates","trigger":"vandu update"})"}));
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(api.requests().empty());  // automatic runs say nothing in the chat
  EXPECT_FALSE(restartPendingGatewayForUpdate(true, restartEnv()));  // nothing pending any more
}

TEST_F(RestartBench, FailedDeferralRestartsAtOnce) {
  writeFile(tmp.path("chat-relay.log"), "2026-03-25T09:58:30Z [info] Hook fired: message:received\n");
  // The * pattern makes systemd-run fail whatever its arguments, so no re-run can be scheduled.
  env.bin.program("systemd-run").on("*", {.err = "Failed to connect to bus\n", .exitCode = 1});
  // True despite the busy chat: with no re-run coming, putting it off would lose the restart.
  EXPECT_TRUE(restartGatewayForUpdate("Updating chat system", true, restartEnv()));
  EXPECT_EQ(lines[2], "[vandu update] auto gateway restart: defer FAILED err=\"exit status 1: Failed to connect to bus\" — "
                      "proceeding with immediate restart");
  EXPECT_EQ(sd.calls(), (std::vector<Args>{{"--user", "restart", "openclaw-gateway.service"}}));
  EXPECT_FALSE(env.user.home.exists(".vandu/gateway-restart-pending"));
}

TEST_F(RestartBench, ManualRestartPostsTheNoticeAndReportsAFailure) {
  // Manual mode never reads the chat log.
  writeFile(tmp.path("chat-relay.log"), "2026-03-25T09:58:30Z [info] Stream Delta → Rails\n");
  sd.systemctl().on("--user restart *", {.out = "Job for openclaw-gateway.service failed.\n", .exitCode = 1});
  EXPECT_FALSE(restartGatewayForUpdate("Installing missing OpenClaw npm modules (heal-modules)", false, restartEnv()));

  auto posts = api.find("POST", "/api/v1/my/chat_webhook");
  // An ASSERT, since posts[0] below would be out of range without a post.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].hasHeader("X-Vandu-Event"));
  auto body = posts[0].json();
  EXPECT_EQ(body["content"], "⏳ Installing missing OpenClaw npm modules (heal-modules) — restarting the gateway. I'll be "
                             "back in about 30 seconds, just send me a message then!");
  EXPECT_EQ(body["role"], "system");
  EXPECT_EQ(body["action_type"], "received");
  EXPECT_EQ(body["instance_domain"], "box.example.test");
  // Matches the raw text because parsing the body loses its key order. The timestamp is 20
  // characters, as in 2026-03-25T10:00:00Z.
  EXPECT_THAT(posts[0].body, MatchesRegex(R"(\{"action_type":"received","content":".*","role":"system","channel_id":)"
                                          R"("vanduchat","session_key":"system","message_id":"vd-[0-9]{13}-[0-9a-f]{6}",)"
                                          R"("instance_domain":"box.example.test","timestamp":"[0-9TZ:-]{20}"\})"));
  // This one pause is also the duration=2s logged below, so the measured time includes it.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000}));
  EXPECT_EQ(printed, (std::vector<std::string>{"Restarting gateway... "}));
  EXPECT_EQ(warned, (std::vector<std::string>{"gateway restart failed: exit status 1 — Job for openclaw-gateway.service failed."}));
  EXPECT_THAT(lines.back(), HasSubstr("manual gateway restart: FAILED duration=2s err=\"exit status 1\" output=\"Job for"));
  EXPECT_TRUE(repairs.empty());
  EXPECT_TRUE(succeeded.empty());
}

TEST_F(RestartBench, PostRestartNotifierWaitsForTheGatewayToComeBack) {
  // The notifier has to see the unit leave its first active state before another active counts as
  // back, or the notice would go out while the old gateway is still up.
  sd.setActive("openclaw-gateway.service", {"active", "deactivating", "activating", "active"});
  runPostRestartNotify(restartEnv());
  // Down after one second, back after another; then 3 seconds before the notice.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{1000, 1000, 3000}));
  auto posts = api.find("POST", "/api/v1/my/chat_webhook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json()["content"], std::string(kNoticeBack));

  // A gateway that never comes back gets no notice, after the 60-second bound.
  clock.sleeps.clear();
  sd.setActive("openclaw-gateway.service", {"failed"});
  runPostRestartNotify(restartEnv());
  // Parentheses give 60 elements of 1000; braces would give the two numbers 60 and 1000. No 3000
  // follows, since that wait belongs to a gateway that came back.
  EXPECT_EQ(clock.sleeps, std::vector<long>(60, 1000));
  EXPECT_EQ(api.find("POST", "/api/v1/my/chat_webhook").size(), 1u);
}

TEST_F(RestartBench, NotifyChatNeverFails) {
  api.on("POST", "/api/v1/my/chat_webhook", 500, R"({"error":"boom"})");
  notifyChat("hello \"there\"", client.get(), tmp.path("chat-relay.log"));
  // The regex must match the whole file, so the failure leaves exactly one line, with the quotes
  // inside the message escaped.
  EXPECT_THAT(readFile(tmp.path("chat-relay.log")),
              MatchesRegex("[0-9T:.Z-]+ \\[warn\\] notifyChat failed: HTTP 500: boom \\| content=\"hello \\\\\"there\\\\\"\"\n"));
  // Without a domain nothing is posted.
  std::remove(env.path(".vandu/domain").c_str());
  notifyChat("x", client.get(), tmp.path("other.log"));
  // Still the failed post from above: without a domain the call ends before any request.
  EXPECT_EQ(api.requests().size(), 1u);
}

}  // namespace
}  // namespace vandu::host
