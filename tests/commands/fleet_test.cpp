// The fleet views: `fleet` (last-active text, golden table and JSON forms), `gateway-check`
// (trigger, poll with its time bound, --last, results), `hetzner sync-names` and `live-status`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/time.hpp"
#include "commands/fleet/fleet.hpp"
#include "commands/root.hpp"
#include "operator_view_fixtures.hpp"
#include "output/output.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testfix::stampAgo;

// The character takes three bytes in UTF-8, so it is appended as a string; the std::string(count,
// char) form can't hold it. The result is 33 columns wide but 99 bytes long.
std::string rule33() {
  std::string r;
  for (int i = 0; i < 33; ++i) r += "─";
  return r;
}

// ---- fleet ---------------------------------------------------------------------------------------

TEST(FleetLastActive, LatestReadableTimeAndItsColour) {
  output::CapturedIO cap;  // a pipe: the colour decision passed in rules
  // A fixed "now" makes every age below exact, so cases can sit one second either side of a limit.
  const base::Time now = base::parseRFC3339("2026-05-01T14:00:00Z");
  struct Case {
    nlohmann::json instance;
    std::string want;
  };
  // The bands these cases pin: under 24 hours is green in whole hours, cut and not rounded (23h
  // 59m 59s gives "23h ago"); from exactly 24 hours it is yellow with one decimal; from exactly 7
  // days it is red in whole days. Offsets count too: 10:00+02:00 is 08:00Z, six hours before
  // 14:00Z. An empty string, a null or a number in a time field is passed over, and "never" is
  // left only when no field reads.
  const Case cases[] = {
      {nlohmann::json::object(), output::Gray.render("never", true)},
      {{{"last_active", ""}, {"last_user_message", nullptr}, {"last_openclaw_activity", 5}},
       output::Gray.render("never", true)},
      // A date without a time does not read.
      {{{"last_active", "2026-05-01"}}, output::Gray.render("never", true)},
      // Three fractional digits and a Z read.
      {{{"last_active", "2026-05-01T12:00:00.000Z"}}, output::Green.render("2h ago", true)},
      // The newest of the three wins, wherever it sits.
      {{{"last_active", "2026-04-21T14:00:00Z"}, {"last_user_message", "2026-05-01T13:00:00Z"}},
       output::Green.render("1h ago", true)},
      {{{"last_active", "2026-04-30T14:00:00Z"}, {"last_openclaw_activity", "2026-05-01T10:00:00+02:00"}},
       output::Green.render("6h ago", true)},
      {{{"last_active", "2026-04-30T14:00:01Z"}}, output::Green.render("23h ago", true)},
      {{{"last_active", "2026-04-30T14:00:00Z"}}, output::Yellow.render("1.0d ago", true)},
      // One second short of 7 days is still yellow, and rounds to 7.0d.
      {{{"last_active", "2026-04-24T14:00:01Z"}}, output::Yellow.render("7.0d ago", true)},
      {{{"last_active", "2026-04-24T14:00:00Z"}}, output::Red.render("7d ago", true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fleetLastActive(c.instance, now, true), c.want) << c.instance.dump();
  }
  // With colour off the same text comes back bare, without escape codes around it.
  EXPECT_EQ(fleetLastActive({{"last_active", "2026-05-01T12:00:00Z"}}, now, false), "2h ago");
}

// Gives each test its own server and runner with good answers for both fleet endpoints. A test
// that needs another answer registers the same route again, and the later registration is the one
// served.
class FleetCommand : public ::testing::Test {
 protected:
  FleetCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    // Some entries are malformed on purpose: a string among the instances and "x" as an instance
    // count, which the table has to survive. demo-bot's last_active is 26 hours old but its user
    // message is newer, so "2h ago" appears only if the newest time wins. The extra 10 minutes and
    // 3 hours keep the ages off a unit's edge, so a slow run still prints the same text.
    overview = {
        {"summary", {{"total", 12}, {"running", 10}, {"stopped", 0}, {"error", 2}}},
        {"instances",
         {{{"name", "demo-bot"},
           {"status", "running"},
           {"server", "fsn1-04"},
           {"user", "alice"},
           {"domain", "demo-bot.example.net"},
           {"last_active", stampAgo(26h)},
           {"last_user_message", stampAgo(2h + 10min)},
           {"last_openclaw_activity", ""}},
          {{"name", "old-bot"},
           {"status", "stopped"},
           {"server", "fsn1-02"},
           {"user", "bob"},
           {"domain", "old-bot.example.net"},
           {"last_active", stampAgo(9 * 24h + 3h)}},
          {{"name", "new-bot"}, {"status", "provisioning"}, {"user", "carol"}},
          "not an instance"}},
        {"servers", {{{"name", "fsn1-04"}, {"instance_count", 7}}, {{"name", "fsn1-02"}, {"instance_count", "x"}}}},
    };
    chat = {{"instances",
             {{{"name", "demo-bot"}, {"chat_status", "ok"}}, {{"name", "old-bot"}, {"chat_status", "unchecked"}}}}};
    api.on("GET", "/api/v1/diagnostics/overview", 200, overview);
    api.on("GET", "/api/v1/diagnostics/chat_health", 200, chat);
  }
  // Has to stay declared before cli: members are initialised in declaration order, and cli is
  // constructed from api.
  bench::FakeAPI api;
  bench::CliRunner cli;
  // The served bodies are kept as members so that the JSON tests can compare the command's output
  // with exactly what was sent.
  nlohmann::json overview;
  nlohmann::json chat;
};

TEST_F(FleetCommand, TableGoldenWithChatHealth) {
  // The stray words are part of the test: fleet ignores extra arguments and still exits with 0.
  auto r = cli.run({"fleet", "--chat", "--no-color", "extra", "words"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Each column is as wide as its longest cell plus two spaces, also at the end of the line, so
  // the trailing blanks matter. The zero "stopped" count has no line, the string entry has no row,
  // a missing server or domain leaves a blank cell, and the count "x" prints as 0.
  const std::string want = fmt::format(
      "\nFleet Summary\n{rule}\n"
      "  Total:         12\n"
      "  Running:       10\n"
      "  Error:         2\n"
      "\nInstances\n{rule}\n"
      "NAME      STATUS        SERVER   OWNER  LAST ACTIVE  DOMAIN                \n"
      "demo-bot  running       fsn1-04  alice  2h ago       demo-bot.example.net  \n"
      "old-bot   stopped       fsn1-02  bob    9d ago       old-bot.example.net   \n"
      "new-bot   provisioning           carol  never                              \n"
      "\nServers\n{rule}\n"
      "  fsn1-04:       7 instance(s)\n"
      "  fsn1-02:       0 instance(s)\n"
      "\nChat Health\n{rule}\n"
      "  demo-bot:            ✓ ok\n"
      "  old-bot:             ? unchecked\n"
      "\n",
      fmt::arg("rule", rule33()));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(api.last("GET", "/api/v1/diagnostics/overview").query, "");
}

// Here the summary has no total, both lists are empty and the chat-health request fails. Each of
// these only removes its own part of the output; the exit code stays 0.
TEST_F(FleetCommand, TableLeavesOutWhatIsMissing) {
  api.on("GET", "/api/v1/diagnostics/overview", 200,
         R"({"summary":{"running":0,"stopped":3,"error":0},"instances":[],"servers":[]})");
  api.on("GET", "/api/v1/diagnostics/chat_health", 500, R"({"error":"down"})");
  auto r = cli.run({"fleet", "--chat", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Running is printed even at 0, while a zero error count is dropped and an absent total gets no
  // line.
  EXPECT_EQ(r.out, fmt::format("\nFleet Summary\n{}\n  Running:       0\n  Stopped:       3\n\n", rule33()));

  // An overview that is not an object is printed as it came.
  api.on("GET", "/api/v1/diagnostics/overview", 200, R"([3,1])");
  auto list = cli.run({"fleet"});
  ASSERT_EQ(list.exitCode, 0) << list;
  EXPECT_EQ(list.out, "[\n  3,\n  1\n]\n");
}

TEST_F(FleetCommand, JsonForms) {
  auto plain = cli.run({"fleet", "-o", "json", "--include-config"});
  ASSERT_EQ(plain.exitCode, 0) << plain;
  // Parsed values are compared, so this shows that the malformed entries the table skips or prints
  // as 0 pass through JSON output unchanged.
  EXPECT_EQ(plain.json(), overview);
  EXPECT_EQ(api.last("GET", "/api/v1/diagnostics/overview").query, "include_config=true");
  // Chat health costs a second request, made only when --chat is given.
  EXPECT_EQ(api.count("GET", "/api/v1/diagnostics/chat_health"), 0u);

  auto both = cli.run({"fleet", "-o", "json", "--chat"});
  ASSERT_EQ(both.exitCode, 0) << both;
  EXPECT_EQ(both.json(), (nlohmann::json{{"chat", chat}, {"overview", overview}}));
  // Comparing parsed objects can't see key order, since nlohmann::json keeps its keys sorted. The
  // order is therefore checked on the raw text: it must start with "chat", and "overview" must
  // follow.
  EXPECT_EQ(both.out.rfind("{\n  \"chat\": {", 0), 0u) << both.out;
  EXPECT_LT(both.out.find("\n  \"chat\""), both.out.find("\n  \"overview\""));

  // A chat-health answer that is not JSON becomes null; a failed request drops the key (a page of
  // markup, which no API answer is, counts as a failed request).
  api.on("GET", "/api/v1/diagnostics/chat_health", 200, "oops");
  auto unreadable = cli.run({"fleet", "-o", "json", "--chat"});
  ASSERT_EQ(unreadable.exitCode, 0) << unreadable;
  EXPECT_EQ(unreadable.json(), (nlohmann::json{{"chat", nullptr}, {"overview", overview}}));
  api.on("GET", "/api/v1/diagnostics/chat_health", 503, R"({"error":"down"})");
  auto failed = cli.run({"fleet", "-o", "json", "--chat"});
  ASSERT_EQ(failed.exitCode, 0) << failed;
  // When the chat request fails the wrapper goes too: the output is the bare overview, the same
  // shape as without --chat, and not an object with a single "overview" key.
  EXPECT_EQ(failed.json(), overview);
  api.on("GET", "/api/v1/diagnostics/chat_health", 200, "<html>");
  auto markup = cli.run({"fleet", "-o", "json", "--chat"});
  ASSERT_EQ(markup.exitCode, 0) << markup;
  EXPECT_EQ(markup.json(), overview);
}

// Unlike chat health, the overview is required: its failure is the command's failure. A 403 gives
// exit code 2, where the 404 in the gateway-check tests gives 3 and a 500 gives 1.
TEST_F(FleetCommand, OverviewFailureEndsTheCommand) {
  api.on("GET", "/api/v1/diagnostics/overview", 403, R"({"error":"forbidden"})");
  auto r = cli.run({"fleet"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, HasSubstr("HTTP 403: forbidden"));
}

// ---- gateway-check -------------------------------------------------------------------------------

nlohmann::json completedCheck() {
  // The four results sit around the rules for what is reported. Restarts are notable above 10, so
  // demo-bot with 11 gets a warning and calm-bot with 10 does not. demo-bot also has the key and
  // so gets a second warning line. old-bot has the key as well, but since it failed the remark
  // goes on its issue line. lost-bot has no error message, so its line ends after the status.
  return {{"id", "gc-1"},
          {"status", "completed"},
          {"total_instances", 4},
          {"checked_count", 4},
          {"healthy_count", 2},
          {"unhealthy_count", 1},
          {"error_count", 1},
          {"progress", 1.0},
          {"duration_seconds", 12.34},
          {"results",
           {{{"instance_id", "i1"}, {"instance_name", "demo-bot"}, {"server", "fsn1-04"},
             {"gateway_status", "active"}, {"restarts", 11}, {"has_tts_openai_key", true},
             {"error_message", ""}},
            {{"instance_id", "i2"}, {"instance_name", "calm-bot"}, {"server", "fsn1-04"},
             {"gateway_status", "active"}, {"restarts", 10}, {"has_tts_openai_key", false},
             {"error_message", ""}},
            {{"instance_id", "i3"}, {"instance_name", "old-bot"}, {"server", "fsn1-02"},
             {"gateway_status", "failed"}, {"restarts", 0}, {"has_tts_openai_key", true},
             {"error_message", "port 18789 not listening"}},
            {{"instance_id", "i4"}, {"instance_name", "lost-bot"}, {"server", "hel1-01"},
             {"gateway_status", "unreachable"}, {"restarts", 0}, {"has_tts_openai_key", false},
             {"error_message", ""}}}}};
}

// Only the fields that differ during a run are changed. "progress" stays at 1.0, so a test that
// keeps polling on this answer also shows that the status, not the progress value, decides when
// the check is over.
nlohmann::json runningCheck(int checked) {
  auto c = completedCheck();
  c["status"] = "running";
  c["checked_count"] = checked;
  c["duration_seconds"] = nullptr;
  c["results"] = nlohmann::json::array();
  return c;
}

// Shared by the run of the real binary and the in-process run, so a change to the results text is
// made once here. The comparison is byte for byte: the two nonzero problem counts carry red escape
// codes in both runs, --no-color included. The duration 12.34 is shown with one decimal as 12.3s.
const char* const kCompletedResults =
    "\n"
    "Status:              completed\n"
    "Total instances:     4\n"
    "Healthy:             2\n"
    "Unhealthy:           \x1b[31m1\x1b[0m\n"
    "Errors:              \x1b[31m1\x1b[0m\n"
    "Duration:            12.3s\n"
    "\n"
    "Issues:\n"
    "  ✗ old-bot              fsn1-02  failed — port 18789 not listening [has tts.openai key]\n"
    "  ✗ lost-bot             hel1-01  unreachable\n"
    "\n"
    "Warnings (running but notable):\n"
    "  ⚠ demo-bot (11 restarts)\n"
    "  ⚠ demo-bot [has tts.openai key]\n";

// By default the trigger succeeds and the check is already complete at the first poll. Tests of
// --last or of failures replace one of these routes.
class GatewayCheckCommand : public ::testing::Test {
 protected:
  GatewayCheckCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    api.on("POST", "/api/v1/admin/gateway_check", 200, R"({"id":"gc-1"})");
    // The id in this route is the one the trigger's answer returned, so the command has to carry
    // it from the POST into its polls.
    api.on("GET", "/api/v1/admin/gateway_check?id=gc-1", 200, completedCheck());
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
};

// The real binary with the real 2-second poll: the first poll reads "completed".
TEST_F(GatewayCheckCommand, TriggerGolden) {
  auto r = cli.run({"gateway-check", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The carriage return starts the progress text, and the line break comes only after the last
  // poll. The results block follows on the same stream.
  EXPECT_EQ(r.out, std::string("Triggering gateway check... ✓ started\n"
                               "Checking instances...\n"
                               "\r  Progress: 4/4 instances checked\n") +
                       kCompletedResults);
  auto post = api.last("POST", "/api/v1/admin/gateway_check");
  EXPECT_EQ(post.body, "");
  // One poll is enough, because a completed answer ends the loop at once.
  EXPECT_EQ(api.count("GET", "/api/v1/admin/gateway_check?id=gc-1"), 1u);
}

TEST_F(GatewayCheckCommand, LastHumanAndJson) {
  // A healthy report is made from the mixed one: the problem counters go to zero, the duration to
  // null, and calm-bot, which earns neither an issue nor a warning, is the only result left. The
  // totals still print 4 and 2, since they come from the counters and not from the length of the
  // list.
  auto healthy = completedCheck();
  healthy["unhealthy_count"] = 0;
  healthy["error_count"] = 0;
  healthy["duration_seconds"] = nullptr;
  healthy["results"] = {healthy["results"][1]};
  api.on("GET", "/api/v1/admin/gateway_check", 200, healthy);
  auto r = cli.run({"gateway-check", "--last", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Zero unhealthy and error counts and a null duration leave their lines out altogether, and one
  // closing line replaces the issues and warnings.
  EXPECT_EQ(r.out,
            "\n"
            "Status:              completed\n"
            "Total instances:     4\n"
            "Healthy:             2\n"
            "\n"
            "✓ All instances healthy\n");
  // Without an id the request asks for the latest check. With --last nothing is triggered, so the
  // output has no progress lines either.
  EXPECT_FALSE(api.last("GET", "/api/v1/admin/gateway_check").hasParam("id"));

  // JSON: the answer's bytes exactly, and a line break.
  const std::string body = R"({"id":"gc-0", "status":"completed","progress":0.50})";
  // The uneven spacing and the number 0.50 would not survive parsing and printing again (0.50
  // would become 0.5), so equality here proves that the body is passed through untouched.
  api.on("GET", "/api/v1/admin/gateway_check", 200, body);
  auto j = cli.run({"gateway-check", "--last", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.out, body + "\n");

  api.on("GET", "/api/v1/admin/gateway_check", 404, R"({"error":"no checks yet"})");
  auto none = cli.run({"gateway-check", "--last"});
  // A 404 has an exit code of its own, 3, so a script can tell "no checks yet" from a server
  // failure, which gives 1.
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.err, testfix::kPlainHttpWarning + "failed to fetch gateway check: HTTP 404: no checks yet\n");
}

TEST_F(GatewayCheckCommand, TriggerFailures) {
  // A failed trigger finishes the line it began on stdout with "! failed", while the reason goes
  // to stderr. Both streams are compared whole, so nothing else may be printed.
  api.on("POST", "/api/v1/admin/gateway_check", 500, R"({"error":"boom"})");
  auto failed = cli.run({"gateway-check", "--no-color"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "Triggering gateway check... ! failed\n");
  EXPECT_EQ(failed.err, testfix::kPlainHttpWarning + "failed to trigger gateway check: HTTP 500: boom\n");

  // A 403 with "confirmation_required" is not a plain refusal: the command shows the approval
  // address and asks for the confirmation's state. Here that is "denied", which ends in exit code
  // 6 and not the 2 of an ordinary 403.
  api.on("POST", "/api/v1/admin/gateway_check", 403,
         R"({"error":"confirmation_required","confirmation_id":"c1","confirmation_url":"https://approve.example/c1"})");
  api.on("GET", "/api/v1/confirmations/c1", 200, R"({"status":"denied","denial_reason":"not now"})");
  auto denied = cli.run({"gateway-check", "--no-color"});
  EXPECT_EQ(denied.exitCode, 6) << denied;
  EXPECT_EQ(denied.out, "Triggering gateway check... ! failed\n");
  // The approval address goes to stderr, so stdout is the same as for any other failed trigger.
  EXPECT_THAT(denied.err, HasSubstr("Approve here: https://approve.example/c1"));
  EXPECT_THAT(denied.err, HasSubstr("failed to trigger gateway check: "));

  // A success status is not enough: the body has to be JSON with the check's details. "accepted"
  // fails at its first character, which the message quotes.
  api.on("POST", "/api/v1/admin/gateway_check", 200, "accepted");
  auto odd = cli.run({"gateway-check", "--no-color"});
  EXPECT_EQ(odd.exitCode, 1);
  EXPECT_THAT(odd.err, HasSubstr("unexpected response: invalid character 'a'"));
  // Counts over the whole test, with any query: none of the three failed triggers led to a poll.
  EXPECT_EQ(api.count("GET", "/api/v1/admin/gateway_check*"), 0u);
}

// The poll run in-process on a fake clock: no real waiting.
using testfix::Format;
using testfix::TestRun;

// Three answers are served in turn, so the loop runs three times. Each poll writes a carriage
// return and the new count over the old one, and only the end of the loop breaks the line.
TEST(GatewayCheckPolling, PollsEveryTwoSecondsAndOverwritesTheProgressLine) {
  bench::FakeAPI api;
  api.on("POST", "/api/v1/admin/gateway_check", 200, R"({"id":"gc-1"})");
  api.onSequence("GET", "/api/v1/admin/gateway_check?id=gc-1",
                 {bench::Reply::json(200, runningCheck(1)), bench::Reply::json(200, runningCheck(3)),
                  bench::Reply::json(200, completedCheck())});
  TestRun run(api);
  triggerGatewayCheck(run.ctx);
  EXPECT_EQ(run.out(), std::string("Triggering gateway check... ✓ started\n"
                               "Checking instances...\n"
                               "\r  Progress: 1/4 instances checked"
                               "\r  Progress: 3/4 instances checked"
                               "\r  Progress: 4/4 instances checked\n") +
                       kCompletedResults);
  // In milliseconds, one entry per poll: the loop waits before it asks, the first time included.
  // Asking first would leave only two waits for three polls.
  EXPECT_EQ(run.clock.sleeps, (std::vector<long>{2000, 2000, 2000}));
}

TEST(GatewayCheckPolling, JsonResultsFollowTheProgressLines) {
  bench::FakeAPI api;
  api.on("POST", "/api/v1/admin/gateway_check", 200, R"({"id":"gc-1"})");
  auto done = completedCheck();
  done["duration_seconds"] = nullptr;
  done["results"] = {done["results"][0]};
  api.on("GET", "/api/v1/admin/gateway_check?id=gc-1", 200, done);
  TestRun run(api, Format::JSON);
  triggerGatewayCheck(run.ctx);
  // The document is written from the fields that were read, in the command's own order and not
  // sorted, and 1.0 comes out as 1. This differs from --last, which passes the server's bytes
  // through. The progress lines stay on stdout in front of it.
  EXPECT_EQ(run.out(),
            "Triggering gateway check... ✓ started\n"
            "Checking instances...\n"
            "\r  Progress: 4/4 instances checked\n"
            "{\n"
            "  \"id\": \"gc-1\",\n"
            "  \"status\": \"completed\",\n"
            "  \"total_instances\": 4,\n"
            "  \"checked_count\": 4,\n"
            "  \"healthy_count\": 2,\n"
            "  \"unhealthy_count\": 1,\n"
            "  \"error_count\": 1,\n"
            "  \"progress\": 1,\n"
            "  \"duration_seconds\": null,\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"instance_id\": \"i1\",\n"
            "      \"instance_name\": \"demo-bot\",\n"
            "      \"server\": \"fsn1-04\",\n"
            "      \"gateway_status\": \"active\",\n"
            "      \"restarts\": 11,\n"
            "      \"has_tts_openai_key\": true,\n"
            "      \"error_message\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// The server never reports an end, so only the time limit can stop the loop. The fake clock lets
// the test reach the limit without real waiting.
TEST(GatewayCheckPolling, TheWaitIsBoundedAndSaysSo) {
  bench::FakeAPI api;
  api.on("POST", "/api/v1/admin/gateway_check", 200, R"({"id":"gc-1"})");
  api.on("GET", "/api/v1/admin/gateway_check?id=gc-1", 200, runningCheck(2));
  TestRun run(api);
  // With a limit of 6 seconds and a wait of 2 before each poll, the polls fall at 2, 4 and 6
  // seconds: three requests, then the error. failure() hands back the error so that its exit code
  // and text can be checked.
  auto err = TestRun::failure([&] { triggerGatewayCheck(run.ctx, {.limit = 6s}); });
  EXPECT_EQ(exitCodeForError(err), 1);
  // The line break after the last count is written before the error is raised, so the message
  // doesn't run on behind the progress text.
  EXPECT_EQ(run.out(),
            "Triggering gateway check... ✓ started\n"
            "Checking instances...\n"
            "\r  Progress: 2/4 instances checked"
            "\r  Progress: 2/4 instances checked"
            "\r  Progress: 2/4 instances checked\n");
  // The message names the check, the limit and the command that shows the results later, since
  // giving up here does not stop the check on the server.
  EXPECT_EQ(errorText(err),
            "gateway check gc-1 did not complete within 6s; it may still be running on the server "
            "— view its results later with 'vandu gateway-check --last'");
  EXPECT_EQ(api.count("GET", "/api/v1/admin/gateway_check?id=gc-1"), 3u);
  EXPECT_EQ(run.clock.sleeps.size(), 3u);
}

TEST(GatewayCheckPolling, AFailedPollEndsTheCommand) {
  bench::FakeAPI api;
  api.on("POST", "/api/v1/admin/gateway_check", 200, R"({"id":"gc-1"})");
  // The first poll is fine and the second fails. There is no retry: one bad answer ends the
  // command, even in the middle of a check.
  api.onSequence("GET", "/api/v1/admin/gateway_check?id=gc-1",
                 {bench::Reply::json(200, runningCheck(1)), bench::Reply::json(502, {{"error", "bad gateway"}})});
  TestRun run(api);
  auto err = TestRun::failure([&] { triggerGatewayCheck(run.ctx); });
  EXPECT_EQ(exitCodeForError(err), 1);
  EXPECT_EQ(errorText(err), "failed to fetch results: HTTP 502: bad gateway");

  // Replaces the sequence for a second trigger. A body that is valid JSON but has a number where
  // the status text belongs is an error as well, and is not taken as "still running".
  api.on("GET", "/api/v1/admin/gateway_check?id=gc-1", 200, R"({"status":7})");
  auto odd = TestRun::failure([&] { triggerGatewayCheck(run.ctx); });
  EXPECT_EQ(exitCodeForError(odd), 1);
  EXPECT_THAT(errorText(odd), HasSubstr("unexpected response: json: cannot unmarshal number"));
}

// ---- hetzner sync-names --------------------------------------------------------------------------

TEST(HetznerSummaryLine, KnownKeysInFixedOrder) {
  // An unknown key is dropped without a trace, and the order is the line's own: "renamed" comes
  // before "error" although it was given after it.
  EXPECT_EQ(summaryLine({{"error", 1}, {"renamed", 2}, {"unknown", 3}}), "renamed=2 error=1");
  EXPECT_EQ(summaryLine({}), "no changes");
  // Only counts above zero are shown, so a negative one is treated like zero. When nothing is left
  // the text is "no changes", never an empty string.
  EXPECT_EQ(summaryLine({{"renamed", 0}, {"missing", -1}}), "no changes");
  // The known keys are given in reverse, apart from "error", which is last both times. Neither the
  // given order nor an alphabetical one would produce the expected line.
  EXPECT_EQ(summaryLine({{"missing", 1},
                         {"skipped_no_user", 1},
                         {"name_conflict", 1},
                         {"orphan_already_tagged", 1},
                         {"orphan_planned", 1},
                         {"orphan_tagged", 1},
                         {"already_ok", 1},
                         {"planned", 1},
                         {"relabeled", 1},
                         {"renamed", 1},
                         {"error", 1}}),
            "renamed=1 relabeled=1 planned=1 already_ok=1 orphan_tagged=1 orphan_planned=1 "
            "orphan_already_tagged=1 name_conflict=1 skipped_no_user=1 missing=1 error=1");
}

// Sets no sync_names answer by default; each test registers the one it needs.
class HetznerCommand : public ::testing::Test {
 protected:
  HetznerCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
};

TEST_F(HetznerCommand, DryRunGolden) {
  // The two long details lie on either side of the note column's limit of 40 characters. The last
  // has exactly 40 and is shown whole; the orphan's has 41 and is cut to 37 characters plus "...".
  // The already_ok change gets no row though the summary counts it, and the unknown key "weird" is
  // left out of the summary line.
  api.on("POST", "/api/v1/admin/hetzner/sync_names", 200, nlohmann::json{
      {"apply", false},
      {"scanned", 5},
      {"summary", {{"planned", 2}, {"already_ok", 1}, {"orphan_planned", 1}, {"weird", 3}}},
      {"changes",
       {{{"instance_name", "demo-bot"}, {"hetzner_id", 101}, {"action", "planned"},
         {"from_name", "vm-101"}, {"to_name", "openclaw-alice"}, {"detail", ""}},
        {{"instance_name", "calm-bot"}, {"hetzner_id", 102}, {"action", "already_ok"},
         {"from_name", "openclaw-dan"}, {"to_name", "openclaw-dan"}, {"detail", ""}},
        {{"instance_name", ""}, {"hetzner_id", 103}, {"action", "orphan_planned"},
         {"from_name", "vm-103"}, {"to_name", ""}, {"detail", "label-orphaned=true;no-live-instance-refs"}},
        {{"instance_name", "old-bot"}, {"hetzner_id", 104}, {"action", "planned"},
         {"from_name", "vm-104"}, {"to_name", "openclaw-bob"}, {"detail", "renamed-from-vm-104;label-user=bob;done."}}}}});
  auto r = cli.run({"hetzner", "sync-names", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "INSTANCE  ACTION          FROM    TO              NOTE                                      \n"
            "demo-bot  planned         vm-101  openclaw-alice                                            \n"
            "          orphan_planned  vm-103                  label-orphaned=true;no-live-instance-...  \n"
            "old-bot   planned         vm-104  openclaw-bob    renamed-from-vm-104;label-user=bob;done.  \n"
            "\n"
            "✓ DRY RUN — scanned 5 instance(s): planned=2 already_ok=1 orphan_planned=1\n"
            "! Re-run with --apply to perform these renames.\n");
  // A dry run is the request without an apply parameter, not one with apply=false.
  EXPECT_EQ(api.last("POST", "/api/v1/admin/hetzner/sync_names").query, "");
}

TEST_F(HetznerCommand, OnlyAlreadyOkAndApply) {
  const nlohmann::json ok = {{"instance_name", "calm-bot"}, {"hetzner_id", 102},
                             {"action", "already_ok"}, {"from_name", "openclaw-dan"},
                             {"to_name", "openclaw-dan"}, {"detail", ""}};
  // The only change needs no work, so there is no table, no blank line before the summary and no
  // hint to run again with --apply.
  api.on("POST", "/api/v1/admin/hetzner/sync_names", 200,
         nlohmann::json{{"apply", false}, {"scanned", 1}, {"summary", {{"already_ok", 1}}}, {"changes", {ok}}});
  auto dry = cli.run({"hetzner", "sync-names", "--no-color"});
  ASSERT_EQ(dry.exitCode, 0) << dry;
  EXPECT_EQ(dry.out, "✓ DRY RUN — scanned 1 instance(s): already_ok=1\n");

  // Both names are still equal in this copy; only the action differs. The row now appears, so the
  // action alone decides what is listed.
  auto renamed = ok;
  renamed["action"] = "renamed";
  api.on("POST", "/api/v1/admin/hetzner/sync_names", 200,
         nlohmann::json{{"apply", true}, {"scanned", 1}, {"summary", {{"renamed", 1}}}, {"changes", {renamed}}});
  auto applied = cli.run({"hetzner", "sync-names", "--apply", "--no-color"});
  ASSERT_EQ(applied.exitCode, 0) << applied;
  // The line break in front of the summary is the blank line that follows a table.
  EXPECT_THAT(applied.out, HasSubstr("\n✓ APPLIED — scanned 1 instance(s): renamed=1\n"));
  EXPECT_THAT(applied.out, Not(HasSubstr("Re-run")));
  EXPECT_EQ(api.last("POST", "/api/v1/admin/hetzner/sync_names").param("apply"), "true");
}

TEST_F(HetznerCommand, JsonUnreadableAndArguments) {
  // A count that is text can't be read into the summary. The command then prints the answer as
  // indented JSON with sorted keys and still exits with 0, so the server's reply is not lost.
  api.on("POST", "/api/v1/admin/hetzner/sync_names", 200, R"({"scanned":"many","apply":false})");
  auto odd = cli.run({"hetzner", "sync-names"});
  ASSERT_EQ(odd.exitCode, 0) << odd;
  EXPECT_EQ(odd.out, "{\n  \"apply\": false,\n  \"scanned\": \"many\"\n}\n");

  api.on("POST", "/api/v1/admin/hetzner/sync_names", 200, R"({"summary":{},"scanned":2,"apply":false})");
  auto j = cli.run({"hetzner", "sync-names", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  // The keys were sent as summary, scanned, apply and come out sorted. This output is printed anew
  // and does not keep the server's bytes as gateway-check --last does.
  EXPECT_EQ(j.out, "{\n  \"apply\": false,\n  \"scanned\": 2,\n  \"summary\": {}\n}\n");

  // Extra words are refused here, while fleet ignores them. The group without a subcommand is no
  // error: it prints its help, which lists sync-names.
  auto extra = cli.run({"hetzner", "sync-names", "now"});
  EXPECT_EQ(extra.exitCode, 1);
  auto group = cli.run({"hetzner"});
  ASSERT_EQ(group.exitCode, 0) << group;
  EXPECT_THAT(group.out, HasSubstr("sync-names"));
}

// ---- live-status ---------------------------------------------------------------------------------

class LiveStatusCommand : public ::testing::Test {
 protected:
  LiveStatusCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    // The parts add up to their totals (39 + 3 = 42, 10 + 15 + 5 = 30, 23.4 + 100.056 = 123.456),
    // and the budget has a third decimal to show the rounding: 123.456 prints as €123.46 and
    // 100.056 as €100.06. The list of cancelled subscribers is always in the answer.
    answer = {{"generated_at", "2026-05-20T12:00:00Z"},
              {"total_subscribers", 42},
              {"active_subscribers", 39},
              {"cancelled_subscribers", 3},
              {"running_instances", {{"total", 30}, {"free", 10}, {"prepaid", 15}, {"trial", 5}}},
              {"ai_budget", {{"total_eur", 123.456}, {"free_eur", 23.4}, {"paid_eur", 100.056}}},
              {"cancelled_subscribers_list",
               {{{"username", "bob"}, {"ends_at", "2026-06-01"}}, {{"username", "eve"}, {"ends_at", "2026-06-15"}}}}};
    // The trailing star lets one route answer both with and without the list_cancelled query.
    api.on("GET", "/api/v1/admin/live_status*", 200, answer);
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
  nlohmann::json answer;
};

TEST_F(LiveStatusCommand, HumanGolden) {
  auto r = cli.run({"live-status", "--list-cancelled", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "\nLive Status\n\n"
            "Subscribers:         42 total\n"
            "  Active: 39 · Cancelled: 3\n"
            "  Cancel-at-period-end (still paying until ends_at):\n"
            "    · bob — ends 2026-06-01\n"
            "    · eve — ends 2026-06-15\n"
            "\n"
            "Running Instances:   30 total\n"
            "  Free: 10 · Prepaid: 15 · Trial: 5\n"
            "\n"
            "AI Budget:           €123.46 total\n"
            "  Free: €23.40 · Paid: €100.06\n"
            "\n");
  EXPECT_EQ(api.last("GET", "/api/v1/admin/live_status*").query, "list_cancelled=true");

  auto noFlag = cli.run({"live-status", "--no-color"});
  ASSERT_EQ(noFlag.exitCode, 0) << noFlag;
  // The fake server sends the list even without the flag, so its absence shows that the command
  // itself hides it and doesn't rely on the server leaving it out.
  EXPECT_THAT(noFlag.out, Not(HasSubstr("Cancel-at-period-end")));
  EXPECT_EQ(api.last("GET", "/api/v1/admin/live_status*").query, "");

  // An empty list drops the heading too, even when the flag asks for it.
  answer["cancelled_subscribers_list"] = nlohmann::json::array();
  api.on("GET", "/api/v1/admin/live_status*", 200, answer);
  auto empty = cli.run({"live-status", "--list-cancelled", "--no-color"});
  EXPECT_THAT(empty.out, Not(HasSubstr("Cancel-at-period-end")));
}

TEST_F(LiveStatusCommand, JsonAndFailure) {
  auto r = cli.run({"live-status", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json(), answer);
  // Checked on the text because the parsed comparison above ignores order. The second pair is the
  // telling one: sorted keys would put "ai_budget" before "running_instances".
  EXPECT_LT(r.out.find("\"generated_at\""), r.out.find("\"total_subscribers\""));
  EXPECT_LT(r.out.find("\"running_instances\""), r.out.find("\"ai_budget\""));

  api.on("GET", "/api/v1/admin/live_status*", 500, R"({"error":"boom"})");
  auto failed = cli.run({"live-status"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, testfix::kPlainHttpWarning + "failed to fetch live status: HTTP 500: boom\n");
}

}  // namespace
}  // namespace vandu::commands
