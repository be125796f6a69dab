// `instance activity`: the verdict and the age colours at their boundaries, the choice of the
// latest activity time, and the whole view (human and JSON) run through the real binary.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/instance/instance_activity.hpp"
#include "operator_view_fixtures.hpp"
#include "output/output.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testfix::kInstanceID;

const base::Time kNow = base::parseRFC3339("2026-05-20T12:00:00Z");

std::string agoNano(std::chrono::nanoseconds ago) {
  return base::formatRFC3339Nano(base::inUTC(base::add(kNow, -ago)));
}

TEST(ActivityVerdict, FollowsTheAgeOfTheLatestActivity) {
  struct Case {
    std::chrono::nanoseconds age;
    activityVerdict want;
  };
  constexpr auto d = std::chrono::hours(24);
  const Case cases[] = {
      {-5min, {"Active within the last 24 hours", "active"}},
      {59min, {"Active within the last 24 hours", "active"}},
      {1h, {"Active within the last 24 hours", "active"}},
      {d - 1ns, {"Active within the last 24 hours", "active"}},
      {d, {"Active within the last 3 days", "active"}},
      {3 * d - 1ns, {"Active within the last 3 days", "active"}},
      {3 * d, {"Last activity 3.0d ago — moderately inactive", "warning"}},
      {7 * d - 1s, {"Last activity 7.0d ago — moderately inactive", "warning"}},
      {7 * d, {"Last activity 7d ago — inactive, consider reaching out", "warning"}},
      {14 * d - 1s, {"Last activity 13d ago — inactive, consider reaching out", "warning"}},
      {14 * d, {"Last activity 14d ago — likely abandoned", "danger"}},
      {30 * d - 1s, {"Last activity 29d ago — likely abandoned", "danger"}},
      {30 * d, {"Last activity 30d ago — candidate for deletion", "critical"}},
      {400 * d, {"Last activity 400d ago — candidate for deletion", "critical"}},
  };
  for (const auto& c : cases) {
    // The age sits in each of the three fields in turn; the other two are older or empty.
    api::InstanceActivity a{.LastActiveAt = agoNano(c.age)};
    api::InstanceActivity b{.LastActiveAt = agoNano(c.age + 500 * d), .LastUserMessageAt = agoNano(c.age)};
    api::InstanceActivity g{.LastUserMessageAt = "", .LastOpenclawActivityAt = agoNano(c.age)};
    for (const auto* inst : {&a, &b, &g}) {
      EXPECT_EQ(computeVerdict(*inst, kNow), c.want) << c.age.count() << "ns";
    }
  }
}

TEST(ActivityVerdict, NoTimesOrUnreadableTimes) {
  EXPECT_EQ(computeVerdict({}, kNow),
            (activityVerdict{"No activity recorded — instance may have never been used", "danger"}));
  EXPECT_EQ(computeVerdict({.LastActiveAt = "yesterday"}, kNow),
            (activityVerdict{"Could not parse activity timestamp", "unknown"}));
  EXPECT_EQ(computeVerdict({.LastActiveAt = "2026-05-20"}, kNow),
            (activityVerdict{"Could not parse activity timestamp", "unknown"}));
  // An unreadable text beside a readable one does not hide the readable time.
  EXPECT_EQ(computeVerdict({.LastActiveAt = "zzz", .LastUserMessageAt = agoNano(2h)}, kNow),
            (activityVerdict{"Active within the last 24 hours", "active"}));
}

// The latest activity is chosen by instant, not by text: comparing the texts byte by byte
// would pick the wrong time with mixed offsets or with a fraction beside a whole second.
TEST(ActivityVerdict, LatestTimeIsChosenByInstantNotByText) {
  // 06:00-10:00 is 16:00Z (68 hours before now); "…T10:00:00Z" is greater as text but older
  // (74 hours).
  api::InstanceActivity offsets{.LastActiveAt = "2026-05-17T06:00:00-10:00",
                           .LastUserMessageAt = "2026-05-17T10:00:00Z"};
  EXPECT_EQ(computeVerdict(offsets, kNow),
            (activityVerdict{"Active within the last 3 days", "active"}));

  // "…:00Z" sorts after "…:00.5Z" as text, but the fraction is half a second later: 23h59m59.5s
  // ago against exactly 24 hours.
  api::InstanceActivity fractions{.LastActiveAt = "2026-05-19T12:00:00Z",
                             .LastOpenclawActivityAt = "2026-05-19T12:00:00.5Z"};
  EXPECT_EQ(computeVerdict(fractions, kNow),
            (activityVerdict{"Active within the last 24 hours", "active"}));
}

TEST(ActivityTimestampLine, ColourChangesAtOneDayAndSevenDays) {
  output::CapturedIO cap("", {}, /*color=*/true);
  struct Case {
    std::chrono::nanoseconds age;
    output::Style style;
    const char* ago;
  };
  constexpr auto d = std::chrono::hours(24);
  const Case cases[] = {
      {-3min, output::Green, "-3m"},
      {d, output::Green, "1.0d"},
      {d + 1s, output::Yellow, "1.0d"},
      {7 * d, output::Yellow, "7d"},
      {7 * d + 1ns, output::Red, "7d"},
  };
  std::string want;
  for (const auto& c : cases) {
    const std::string ts = agoNano(c.age);
    printActivityTS(cap.io(), "Last active", ts, kNow);
    want += "  Last active:           " + c.style.render(ts.substr(0, 19), output::io().color()) + " " +
            c.style.render(fmt::format("({})", c.ago), output::io().color()) + "\n";
  }
  printActivityTS(cap.io(), "Last active", "", kNow);
  want += "  Last active:           " + output::Gray.render("never", output::io().color()) + "\n";
  printActivityTS(cap.io(), "Last user message", "last tuesday", kNow);
  want += "  Last user message:     last tuesday\n";
  EXPECT_EQ(cap.out(), want);
}

TEST(ActivityVerdictLine, MarksAndStatusNotes) {
  struct Case {
    api::InstanceActivity inst;
    const char* want;
  };
  const Case cases[] = {
      {{.Status = "running"},
       "  ⚠ No activity recorded — instance may have never been used\n"
       "  ! Instance is still running despite inactivity — wasting resources\n"},
      {{.Status = "running", .LastActiveAt = agoNano(40 * 24h)},
       "  ✗ Last activity 40d ago — candidate for deletion\n"
       "  ! Instance is still running despite inactivity — wasting resources\n"},
      {{.Status = "stopped", .LastActiveAt = agoNano(40 * 24h)},
       "  ✗ Last activity 40d ago — candidate for deletion\n"
       "  ℹ Instance is stopped (not consuming compute)\n"},
      {{.Status = "running", .LastActiveAt = agoNano(10 * 24h)},
       "  ⚠ Last activity 10d ago — inactive, consider reaching out\n"},
      {{.Status = "error", .LastActiveAt = agoNano(20 * 24h)},
       "  ⚠ Last activity 20d ago — likely abandoned\n"},
      {{.Status = "running", .LastActiveAt = agoNano(1h)}, "  ✓ Active within the last 24 hours\n"},
      {{.Status = "running", .LastActiveAt = "soon"}, "  ? Could not parse activity timestamp\n"},
  };
  for (const auto& c : cases) {
    output::CapturedIO cap;
    printVerdict(cap.io(), c.inst, kNow);
    EXPECT_EQ(cap.out(), c.want);
  }
}

TEST(ActivityProbe, CommandTextForTheLineCount) {
  EXPECT_EQ(activityProbeCommand(7),
            "echo '---LOG_TAIL---' && (tail -n 7 /tmp/openclaw/openclaw-$(date +%Y-%m-%d).log "
            "2>/dev/null || tail -n 7 /tmp/openclaw/openclaw-$(date -d yesterday +%Y-%m-%d).log "
            "2>/dev/null || echo 'no log file found') && echo '---SESSIONS---' && (ls -lt "
            "~/.openclaw/sessions/*.jsonl 2>/dev/null | head -5 || echo 'no sessions') && echo "
            "'---END---'");
}

// ---- the command through the real binary ----------------------------------------------------

class ActivityCommand : public ::testing::Test {
 protected:
  ActivityCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    const auto now = base::now();
    lastActive = testfix::stampAgo(10 * 24h + 12h, now);
    lastUser = testfix::stampAgo(2h + 30min, now);
    lastGateway = testfix::stampAgo(72h, now);
    metricsPush = testfix::stampAgo(5min, now);
    record = {
        {"id", kInstanceID},
        {"name", "demo-bot"},
        {"status", "running"},
        {"owner", "alice"},
        {"server_name", "fsn1-04"},
        {"domain", "demo-bot.example.net"},
        {"cpu_usage", 12.5},
        {"memory_usage", 48.2},
        {"disk_usage", 30.0},
        {"openclaw_version", "2026.4.2"},
        {"metrics_pushed_at", metricsPush},
        {"metrics_push_version", "3"},
        {"last_active_at", lastActive},
        {"last_user_message_at", lastUser},
        {"last_openclaw_activity_at", lastGateway},
        {"connected_channels", {"telegram", "webchat"}},
        {"messages_today", 4},
        {"messages_7d", 0},
        {"lines_of_code", 1200},
    };
    api.on("GET", std::string("/api/v1/instances/") + kInstanceID, 200, record);
    api.on("POST", std::string("/api/v1/instances/") + kInstanceID + "/exec", 200,
           nlohmann::json{{"stdout", probeOutput()}, {"stderr", ""}, {"exit_code", 0}});
  }

  static std::string longMessage() {
    std::string m = "telegram send failed:";
    while (m.size() < 120) m += " retrying";
    return m;
  }
  static std::string logTail() {
    return R"({"time":"2026-05-01T12:00:01.123Z","level":"info","msg":"gateway started"})"
           "\n"
           R"({"time":"2026-05-01T12:00:02.000Z","level":"warn","msg":"slow reply"})"
           "\n" +
           nlohmann::json{{"time", "2026-05-01T12:00:03Z"}, {"level", 50}, {"msg", longMessage()}}.dump() +
           "\n"
           "plain text line";
  }
  static std::string sessionLine() {
    return "-rw-r--r-- 1 u u 1234 May  1 12:00 /home/u/.openclaw/sessions/a.jsonl";
  }
  static std::string probeOutput() {
    return "---LOG_TAIL---\n" + logTail() + "\n---SESSIONS---\n" + sessionLine() + "\n---END---\n";
  }

  bench::FakeAPI api;
  bench::CliRunner cli;
  std::string lastActive, lastUser, lastGateway, metricsPush;
  nlohmann::json record;
};

TEST_F(ActivityCommand, HumanViewGolden) {
  auto r = cli.run({"instance", "activity", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string rule(std::string_view("─────────────────────────────────────────"));
  const std::string want = fmt::format(
      "Fetching gateway logs from VM...\n"
      "\nInstance\n{rule}\n"
      "  Name:                  demo-bot\n"
      "  Owner:                 alice\n"
      "  Status:                ✓ running\n"
      "  Server:                fsn1-04\n"
      "  Domain:                demo-bot.example.net\n"
      "  OpenClaw:              2026.4.2\n"
      "\nActivity\n{rule}\n"
      "  Last active:           {a} (10d)\n"
      "  Last user message:     {u} (2h)\n"
      "  Last gateway activity: {g} (3.0d)\n"
      "  Last metrics push:     {m} (5m)\n"
      "\nConnected Channels\n{rule}\n"
      "  • telegram\n"
      "  • webchat\n"
      "\nMessage Stats\n{rule}\n"
      "  Today:                 4\n"
      "  Last 7 days:           0\n"
      "\nResource Usage\n{rule}\n"
      "  CPU:                   12%\n"
      "  Memory:                48%\n"
      "  Disk:                  30%\n"
      "\nGateway Logs (VM)\n{rule}\n"
      "  12:00:01     gateway started\n"
      "  12:00:02 WRN slow reply\n"
      "  12:00:03Z ERR {long}...\n"
      "               plain text line\n"
      "\n  Session files:\n"
      "    {session}\n"
      "\nVerdict\n{rule}\n"
      "  ✓ Active within the last 24 hours\n"
      "\n",
      fmt::arg("rule", rule), fmt::arg("a", lastActive.substr(0, 19)),
      fmt::arg("u", lastUser.substr(0, 19)), fmt::arg("g", lastGateway.substr(0, 19)),
      fmt::arg("m", metricsPush.substr(0, 19)), fmt::arg("long", longMessage().substr(0, 100)),
      fmt::arg("session", sessionLine()));
  EXPECT_EQ(r.out, want);

  auto exec = api.last("POST", std::string("/api/v1/instances/") + kInstanceID + "/exec");
  EXPECT_EQ(exec.json(), (nlohmann::json{{"command", activityProbeCommand(20)}, {"timeout", 30}}));
}

TEST_F(ActivityCommand, JsonGolden) {
  auto r = cli.run({"instance", "activity", kInstanceID, "-o", "json", "--gateway-lines", "5"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const nlohmann::json want = {
      {"gateway_log_tail", logTail()},
      {"instance",
       {{"connected_channels", {"telegram", "webchat"}},
        {"domain", "demo-bot.example.net"},
        {"last_active_at", lastActive},
        {"last_openclaw_activity_at", lastGateway},
        {"last_user_message_at", lastUser},
        {"metrics_pushed_at", metricsPush},
        {"name", "demo-bot"},
        {"openclaw_version", "2026.4.2"},
        {"owner", "alice"},
        {"server", "fsn1-04"},
        {"status", "running"}}},
      {"messages_7d", 0},
      {"messages_today", 4},
      {"session_files", sessionLine()},
      {"verdict", "Active within the last 24 hours"},
      {"verdict_level", "active"},
  };
  EXPECT_EQ(r.json(), want);
  // Keys come out sorted, two-space indented.
  EXPECT_EQ(r.out.rfind("{\n  \"gateway_log_tail\": ", 0), 0u) << r.out;
  EXPECT_LT(r.out.find("\"messages_7d\""), r.out.find("\"messages_today\""));
  auto exec = api.last("POST", std::string("/api/v1/instances/") + kInstanceID + "/exec");
  EXPECT_EQ(exec.json()["command"], activityProbeCommand(5));
}

TEST_F(ActivityCommand, SkipVmLeavesTheProbeOut) {
  record["connected_channels"] = nullptr;
  record.erase("messages_today");
  record.erase("messages_7d");
  record["cpu_usage"] = 0;
  record["memory_usage"] = 0;
  record["disk_usage"] = 0;
  api.on("GET", std::string("/api/v1/instances/") + kInstanceID, 200, record);

  auto r = cli.run({"instance", "activity", kInstanceID, "--skip-vm", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/exec"), 0u);
  for (const char* block : {"Fetching gateway logs", "Gateway Logs (VM)", "Connected Channels",
                            "Message Stats", "Resource Usage"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(block)));
  }
  EXPECT_THAT(r.out, HasSubstr("\nVerdict\n"));

  auto j = cli.run({"instance", "activity", kInstanceID, "--skip-vm", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  const auto doc = j.json();
  for (const char* key : {"gateway_error", "gateway_log_tail", "session_files", "messages_today",
                          "messages_7d", "sessions_total"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
  EXPECT_TRUE(doc["instance"]["connected_channels"].is_null());
}

TEST_F(ActivityCommand, FailedProbeIsShownNotFatal) {
  api.on("POST", "/api/v1/instances/*/exec", 502, R"({"error":"instance unreachable"})");
  auto r = cli.run({"instance", "activity", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\nGateway Logs (VM)\n─────────────────────────────────────────\n"
                               "  ✗ Could not fetch gateway logs (instance may be stopped)\n"
                               "\nVerdict\n"));

  auto j = cli.run({"instance", "activity", kInstanceID, "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.json()["gateway_error"], "HTTP 502: instance unreachable");
  EXPECT_FALSE(j.json().contains("gateway_log_tail"));
}

TEST_F(ActivityCommand, EmptyLogAndSessionSections) {
  api.on("POST", "/api/v1/instances/*/exec", 200,
         nlohmann::json{{"stdout", "---LOG_TAIL---\nno log file found\n---SESSIONS---\nno sessions\n---END---\n"}});
  auto r = cli.run({"instance", "activity", kInstanceID, "--no-color", "--gateway-lines", "0"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\nGateway Logs (VM)\n─────────────────────────────────────────\n"
                               "  No gateway log files found\n"
                               "\nVerdict\n"));
}

TEST_F(ActivityCommand, ProbeApprovalGoesThroughTheGate) {
  api.onSequence("POST", "/api/v1/instances/*/exec",
                 {bench::Reply::json(403, {{"error", "confirmation_required"},
                                           {"confirmation_id", "c1"},
                                           {"confirmation_url", "https://approve.example/c1"},
                                           {"message", "Approve exec"}}),
                  bench::Reply::json(200, {{"stdout", probeOutput()}})});
  api.on("GET", "/api/v1/confirmations/c1", 200, R"({"status":"approved"})");
  auto r = cli.run({"instance", "activity", kInstanceID, "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, HasSubstr("Approve here: https://approve.example/c1"));
  EXPECT_EQ(r.json()["gateway_log_tail"], logTail());
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/exec"), 2u);
}

TEST_F(ActivityCommand, FetchAndDecodeFailures) {
  api.on("GET", std::string("/api/v1/instances/") + kInstanceID, 404, R"({"error":"not found"})");
  auto r = cli.run({"instance", "activity", kInstanceID});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.err, testfix::kPlainHttpWarning + "failed to fetch instance data: HTTP 404: not found\n");
  EXPECT_EQ(r.out, "");

  auto args = cli.run({"instance", "activity"});
  EXPECT_EQ(args.exitCode, 1);
  EXPECT_THAT(args.err, HasSubstr("accepts 1 arg(s), received 0"));
}

}  // namespace
}  // namespace vandu::commands
