// The diagnose and log views: `gateway-logs` against scripted exec answers, `logs` (filters, --last), and `diagnose` plain and deep with
// its fallbacks to raw JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/instance/instance_diagnose.hpp"
#include "commands/instance/instance_logs.hpp"
#include "output/output.hpp"
#include "probe_view_fixtures.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using probetest::jq;
using probetest::kInstanceID;
using probetest::kRule;
using probetest::ProbeBench;

// Checks how text and JSON from the service become terminal lines, and when a command gives up on
// that and prints raw JSON instead. A test builds a ProbeBench, whose optional argument is the
// output of the remote command, adds or replaces routes on its api, runs the command through cli
// and compares the result with exact text. Some JSON goes through jq first, so that spacing does
// not matter. Where api.clear() comes between runs, it empties the request record and leaves the
// routes, so last() cannot answer from an earlier run.
const std::string kGatewayLog =
    R"({"time":"2026-04-27T10:11:12.345Z","level":"info","msg":"gateway started"})" "\n"
    "\n"
    R"(  {"time":"2026-04-27T10:11:13.000Z","level":"warn","msg":"Telegram polling slow"}  )" "\n"
    R"({"time":"2026-04-27T10:11:14.000Z","level":50,"msg":"send failed"})" "\n"
    R"({"time":"2026-04-27T10:11:15.000Z","level":"debug","msg":"tick"})" "\n"
    R"({"level":"trace","msg":"odd level"})" "\n"
    "plain text line\n";

TEST(GatewayLogs, HumanViewGoldenAndTheCommandSent) {
  ProbeBench b(kGatewayLog);
  auto r = b.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color", "-n", "120"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The blank line is dropped and the padding around the second JSON object trimmed. The time is
  // cut to its clock part, 10:11:12 from 2026-04-27T10:11:12.345Z, and the number 50 becomes
  // ERROR. An unknown level such as trace, a missing time and a line that is not JSON leave their
  // columns blank: 8 + 2 + 5 + 2 = 17 spaces before the message.
  EXPECT_EQ(r.out, "Fetching logs...\n"
                   "10:11:12  INFO   gateway started\n"
                   "10:11:13  WARN   Telegram polling slow\n"
                   "10:11:14  ERROR  send failed\n"
                   "10:11:15  DEBUG  tick\n"
                   "                 odd level\n"
                   "                 plain text line\n");
  nlohmann::json sent = b.sentExec();
  EXPECT_EQ(sent["timeout"], 30);
  // The date is left for the shell that runs the command, so the file name follows the clock over
  // there, not the caller's. With the echo after ||, a missing file yields a line of text in place
  // of an error.
  EXPECT_EQ(sent["command"],
            "tail -n 120 /tmp/openclaw/openclaw-$(date +%Y-%m-%d).log 2>/dev/null || echo 'no log file found'");
}

TEST(GatewayLogs, JournalIsPrintedAsItCameEvenWithAFilter) {
  const std::string journal = "Apr 27 10:11:12 box node[42]: started\nApr 27 10:11:13 box node[42]: ERROR x\n";
  ProbeBench b(journal);
  auto r = b.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color", "--journal", "--level", "error"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // --level error has no effect on this view: the first line, which is no error, is printed as
  // well. The command sent asks for 50 lines, the default when -n is absent.
  EXPECT_EQ(r.out, "Fetching logs...\n" + journal);
  EXPECT_EQ(b.sentExec()["command"],
            "journalctl --user -u openclaw-gateway.service -n 50 --no-pager 2>/dev/null || echo 'no journal entries'");
  // Under -o json the journal lines are parsed and filtered like the file's.
  auto json = b.cli.run({"instance", "gateway-logs", kInstanceID, "--journal", "--grep", "started", "-o", "json"});
  EXPECT_EQ(jq(json.out, {"-c", "."}),
            R"([{"timestamp":"","level":"","message":"Apr 27 10:11:12 box node[42]: started","raw":"Apr 27 10:11:12 box node[42]: started"}])");
}

TEST(GatewayLogs, JSONFormAndEmptyResults) {
  ProbeBench b(kGatewayLog);
  auto r = b.cli.run({"instance", "gateway-logs", kInstanceID, "-o", "json", "--level", "WARN"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // WARN on the command line matches the lower-case warn in the log. The raw field holds the line
  // after trimming, without the two spaces that stood on either side.
  EXPECT_EQ(jq(r.out, {"-c", "."}),
            R"([{"timestamp":"10:11:13","level":"WARN","message":"Telegram polling slow","raw":"{\"time\":\"2026-04-27T10:11:13.000Z\",\"level\":\"warn\",\"msg\":\"Telegram polling slow\"}"}])");
  auto none = b.cli.run({"instance", "gateway-logs", kInstanceID, "-o", "json", "--level", "fatal"});
  // No match gives null here, not an empty array, so a reader of this output has to accept null as
  // no entries.
  EXPECT_EQ(none.out, "null\n");
  auto filtered = b.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color", "--grep", "zzz"});
  // The notice tells two cases apart: entries came but the filter removed them, or, as with the
  // blank lines sent below, there were no entries to begin with.
  EXPECT_EQ(filtered.out, "Fetching logs...\n! No matching log entries\n");

  ProbeBench empty("\n\n");
  auto nothing = empty.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color"});
  EXPECT_EQ(nothing.out, "Fetching logs...\n! No log entries found\n");
  // The fallback text of a missing file shows as a plain message line.
  ProbeBench missing("no log file found\n");
  auto fallback = missing.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color"});
  EXPECT_EQ(fallback.out, "Fetching logs...\n                 no log file found\n");
}

TEST(GatewayLogs, FailedExecAndNoApprovalGate) {
  ProbeBench b;
  b.api.on("POST", probetest::kExecPath, 403,
           R"({"error":"confirmation_required","confirmation_id":"c1","confirmation_url":"https://x/c1"})");
  auto r = b.cli.run({"instance", "gateway-logs", kInstanceID, "--no-color"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, HasSubstr("failed to fetch logs: "));
  // The reply asks for a confirmation, yet the command reports a failed fetch with exit code 2 and
  // does not poll the confirmation route, unlike diagnose, which waits for the approval and tries
  // again.
  EXPECT_EQ(b.api.count("GET", "/api/v1/confirmations/*"), 0u);
}

// ---- logs --------------------------------------------------------------------------------------

const std::string kLogsPath = std::string("/api/v1/instances/") + kInstanceID + "/logs";

const char* kLogEntries =
    R"([{"log_type":"provision","message":"VM created","created_at":"2026-04-27T10:00:00Z"},
        {"log_type":"error","message":"caddy failed","created_at":"2026-04-27T10:05:00Z","phase":"configure"},
        {"message":7}])";

TEST(InstanceLogs, PlainLinesAndFilters) {
  ProbeBench b;
  b.api.on("GET", kLogsPath, 200, kLogEntries);
  auto r = b.cli.run({"instance", "logs", kInstanceID, "--no-color", "--phase", "provision"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The third entry has a number as its message and neither type nor time; it prints as empty
  // fields and does not fail the command. The error entry is shown although the phase asked for is
  // provision: the filter goes to the service, and the reply is printed as it comes.
  EXPECT_EQ(r.out, "[2026-04-27T10:00:00Z] provision: VM created\n"
                   "[2026-04-27T10:05:00Z] error: caddy failed\n"
                   "[] : \n");
  // --phase has no parameter of its own; its value is sent as log_type, and below --type wins when
  // both are given.
  EXPECT_EQ(b.api.last("GET", kLogsPath).query, "log_type=provision");

  b.api.clear();
  b.cli.run({"instance", "logs", kInstanceID, "--type", "error", "--phase", "provision"});
  EXPECT_EQ(b.api.last("GET", kLogsPath).query, "log_type=error");
  b.api.clear();
  b.cli.run({"instance", "logs", kInstanceID, "--type", "a b&c"});
  // Form encoding: the space becomes a plus sign, and the ampersand becomes %26 so that it cannot
  // start a new parameter.
  EXPECT_EQ(b.api.last("GET", kLogsPath).query, "log_type=a+b%26c");
  b.api.clear();
  b.cli.run({"instance", "logs", kInstanceID});
  EXPECT_EQ(b.api.last("GET", kLogsPath).query, "");
}

TEST(InstanceLogs, JSONAndUnexpectedShapes) {
  ProbeBench b;
  b.api.on("GET", kLogsPath, 200, kLogEntries);
  auto json = b.cli.run({"instance", "logs", kInstanceID, "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(jq(json.out, {"-c", "map(.log_type)"}), R"(["provision","error",null])");

  b.api.on("GET", kLogsPath, 200, R"({"logs":[],"b":1})");
  auto object = b.cli.run({"instance", "logs", kInstanceID, "--no-color"});
  EXPECT_EQ(object.out, "{\n  \"b\": 1,\n  \"logs\": []\n}\n");
  b.api.on("GET", kLogsPath, 200, "[]");
  auto empty = b.cli.run({"instance", "logs", kInstanceID, "--no-color"});
  EXPECT_EQ(empty.out, "! No logs found\n");
  b.api.on("GET", kLogsPath, 404, R"({"error":"instance not found"})");
  auto missing = b.cli.run({"instance", "logs", kInstanceID, "--no-color"});
  EXPECT_EQ(missing.exitCode, 3) << missing;
}

TEST(InstanceLogs, LastPicksTheNewestInstance) {
  ProbeBench b;
  const std::string newest = "cccccccc-1111-2222-3333-444444444444";
  // The times have to be parsed to get this right. Compared as text, "not a time" would sort after
  // the dates and win; here the entry is passed over. The winner's 10:00:00+02:00 is 08:00:00 in
  // UTC, one second later than mid at 07:59:59.
  b.api.on("GET", "/api/v1/instances", 200,
           nlohmann::json::array({{{"id", kInstanceID}, {"name", "old"}, {"created_at", "2026-01-01T00:00:00Z"}},
                                  {{"id", "dddddddd-1111-2222-3333-444444444444"}, {"name", "broken"}, {"created_at", "not a time"}},
                                  {{"id", newest}, {"name", "fresh"}, {"created_at", "2026-03-01T10:00:00+02:00"}},
                                  {{"id", "eeeeeeee-1111-2222-3333-444444444444"}, {"name", "mid"}, {"created_at", "2026-03-01T07:59:59Z"}}}));
  b.api.on("GET", "/api/v1/instances/" + newest + "/logs", 200, R"([{"log_type":"info","message":"ok","created_at":"t"}])");
  auto r = b.cli.run({"instance", "logs", "--last", "ignored-name", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The notice shares standard output with the JSON, so the text is split after the first line
  // break before jq reads the rest. The notice names fresh, which shows that the name given beside
  // --last was not used.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Using most recent instance: fresh\n");
  EXPECT_EQ(jq(r.out.substr(r.out.find('\n') + 1), {"-c", "."}),
            R"([{"created_at":"t","log_type":"info","message":"ok"}])");

  b.api.on("GET", "/api/v1/instances", 200, "[]");
  auto none = b.cli.run({"instance", "logs", "--last"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, HasSubstr("no instances found"));
  b.api.on("GET", "/api/v1/instances", 500, R"({"error":"db down"})");
  auto failed = b.cli.run({"instance", "logs", "--last"});
  EXPECT_THAT(failed.err, HasSubstr("failed to list instances: "));
  auto noArg = b.cli.run({"instance", "logs"});
  EXPECT_EQ(noArg.exitCode, 1);
  EXPECT_THAT(noArg.err, HasSubstr("instance name or id required (or use --last)"));
}

// ---- diagnose ----------------------------------------------------------------------------------

const std::string kDiagPath = std::string("/api/v1/instances/") + kInstanceID;

TEST(InstanceDiagnose, PlainFormIsAlwaysJSON) {
  ProbeBench b;
  b.api.on("GET", kDiagPath + "/diagnose", 200, R"({"b":1,"a":1.0,"c":1e21,"instance":{"name":"box"}})");
  auto r = b.cli.run({"instance", "diagnose", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Numbers are printed in their shortest form, 1.0 as 1 and 1e21 as 1e+21, and keys are sorted,
  // although -o json was not asked for.
  EXPECT_EQ(r.out, "{\n  \"a\": 1,\n  \"b\": 1,\n  \"c\": 1e+21,\n  \"instance\": {\n    \"name\": \"box\"\n  }\n}\n");
  EXPECT_EQ(b.api.count("GET", kDiagPath + "/deep_diagnose"), 0u);
}

const char* kDeep = R"({
  "instance": {"name": "box", "status": "running"},
  "overall_status": "fail",
  "checks": {
    "telegram": [{"name": "token", "status": "pass", "message": ""},
                 {"name": "webhook", "status": "warn", "message": "polling mode"}],
    "gateway": [{"name": "port", "status": "fail", "message": "3001 in use"}, "junk",
                {"name": "service", "status": "skipped"}],
    "infrastructure": [{"name": "disk", "status": "pass", "message": "12% used"}],
    "routing": []
  },
  "issues": [{"severity": "critical", "message": "port conflict", "suggestion": "vandu instance magic-fix box"},
             {"severity": "warning", "message": "webhook not set", "suggestion": ""},
             {"severity": "info", "message": "old kernel"}, 5]
})";

TEST(InstanceDiagnose, DeepChecklistGolden) {
  ProbeBench b;
  b.api.on("GET", kDiagPath + "/deep_diagnose", 200, kDeep);
  auto r = b.cli.run({"instance", "diagnose", kInstanceID, "--deep", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Groups are sorted by name, and the empty routing group and the bare string among the gateway
  // checks are left out. The status skipped gets a question mark, and an empty or missing message
  // gets no dash. The count in the Issues heading is the length of the array, 4, so it includes
  // the number 5, which has no line of its own.
  EXPECT_EQ(r.out, "box (running)\n"
                   "Overall: FAIL\n"
                   "\ngateway\n" + kRule + "\n"
                   "  ✗ port — 3001 in use\n"
                   "  ? service\n"
                   "\ninfrastructure\n" + kRule + "\n"
                   "  ✓ disk — 12% used\n"
                   "\ntelegram\n" + kRule + "\n"
                   "  ✓ token\n"
                   "  ! webhook — polling mode\n"
                   "\nIssues (4)\n" + kRule + "\n"
                   "  ✗ port conflict\n"
                   "    → vandu instance magic-fix box\n"
                   "  ! webhook not set\n"
                   "  · old kernel\n"
                   "\n");
  auto json = b.cli.run({"instance", "diagnose", kInstanceID, "--deep", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  // keys_unsorted shows the order in the text itself; jq's keys would sort and hide it. The empty
  // routing group, dropped from the checklist, is kept here.
  EXPECT_EQ(jq(json.out, {"-c", ".checks | keys_unsorted"}), R"(["gateway","infrastructure","routing","telegram"])");
  EXPECT_EQ(jq(json.out, {"-r", ".overall_status"}), "fail");
}

TEST(InstanceDiagnose, DeepFallbacksToRawJSON) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A status that is not known, such as maybe, is shown as WARN. An instance that is a string
  // gives no heading line, so that case starts with Overall.
  const Case cases[] = {
      // No checks object: the lines before it, then the whole answer.
      {R"({"overall_status":"pass","checks":"n/a"})",
       "Overall: PASS\n{\n  \"checks\": \"n/a\",\n  \"overall_status\": \"pass\"\n}\n"},
      {R"({"overall_status":"maybe","instance":"box"})",
       "Overall: WARN\n{\n  \"instance\": \"box\",\n  \"overall_status\": \"maybe\"\n}\n"},
      // Not an object at all.
      {R"([1,2])", "[\n  1,\n  2\n]\n"},
      // An object with checks but nothing else: groups only, then the closing empty line.
      {R"({"checks":{}})", "\n"},
  };
  for (const Case& c : cases) {
    ProbeBench b;
    b.api.on("GET", kDiagPath + "/deep_diagnose", 200, c.body);
    auto r = b.cli.run({"instance", "diagnose", kInstanceID, "--deep", "--no-color"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.want) << c.body;
  }
}

TEST(InstanceDiagnose, ApprovalAndErrors) {
  ProbeBench b;
  b.api.onSequence("GET", kDiagPath + "/diagnose",
                   {bench::Reply::json(403, {{"error", "confirmation_required"},
                                             {"confirmation_id", "c9"},
                                             {"confirmation_url", "https://x/c9"}}),
                    bench::Reply::json(200, {{"ok", true}})});
  b.api.on("GET", "/api/v1/confirmations/c9", 200, R"({"status":"approved"})");
  auto r = b.cli.run({"instance", "diagnose", kInstanceID});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  // The request is sent twice: the first is answered with the demand for approval, and the second,
  // which last() returns, carries the id once the confirmation reads approved.
  EXPECT_EQ(b.api.last("GET", kDiagPath + "/diagnose").header("X-Confirmation-Id"), "c9");

  b.api.on("GET", kDiagPath + "/deep_diagnose", 404, R"({"error":"not found"})");
  auto missing = b.cli.run({"instance", "diagnose", kInstanceID, "--deep"});
  EXPECT_EQ(missing.exitCode, 3) << missing;
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace vandu::commands
