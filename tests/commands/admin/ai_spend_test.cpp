// `ai-usage`, `ai-costs` and `ai-requests` against the fake API: the own/fleet switch, the
// requests of each mode, golden tables (times in UTC and in a second zone), the JSON records,
// the checks before any request, and the usage table's columns and buckets on their own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "base/json.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/instance_fixtures.hpp"
#include "output/output.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vandu::instancetest;

// ---- the usage table ----

api::MeAiCostsResponse usageOf(const std::string& text) {
  // Decoding the text as the commands' response type lets the table tests use JSON as their input,
  // including null and absent members.
  return base::decodeJSON<api::MeAiCostsResponse>(text, {});
}

std::string renderUsage(const std::string& text) {
  // The capture must exist before output::io() is called below, so that the table goes into it.
  output::CapturedIO cap;
  const api::MeAiCostsResponse r = usageOf(text);
  renderAiUsageTable(output::io(), &r);
  return cap.out();
}

TEST(AiUsageTable, ModelColumnsOtherAndBuckets) {
  // Seven models: five columns and "other" (the sum of the last two in each bucket).
  const std::string seven = R"({"from":"2026-03-01","to":"2026-03-07",
    "totals":{"total_cents":1234,"n_reqs":9,"by_virtual_model":[{"virtual_model":"m1"},{"virtual_model":"m2"},
      {"virtual_model":"m3"},{"virtual_model":"m4"},{"virtual_model":"m5"},{"virtual_model":"m6"},{"virtual_model":"m7"}],
      "cache_savings":{"cache_read_tokens":5000,"estimated_savings_cents":42}},
    "buckets":[
      {"starts_at":"2026-03-02","label":"Mar 02","total_cents":300,"n_reqs":3,
       "segments":[{"virtual_model":"m1","cents":100},{"virtual_model":"m1","cents":150},{"virtual_model":"m2","cents":0},
                   {"virtual_model":"m6","cents":50},{"virtual_model":"m7","cents":100}]},
      {"starts_at":"2026-03-01","label":"Mar 01","total_cents":0,"n_reqs":0},
      {"starts_at":"2026-03-01","label":"first","total_cents":0,"n_reqs":2,"segments":[{"virtual_model":"m5","cents":7}]},
      {"starts_at":"2026-03-01","label":"second","total_cents":5,"n_reqs":0}
    ]})";
  // Buckets are ordered by starts_at and ties keep their input order, so "first" stays before
  // "second" and Mar 02 moves last. The bucket "Mar 01" has neither spend nor requests and is
  // dropped; one of the two is enough to stay. A model listed twice in a bucket shows its last
  // value, 150 and not 250, while OTHER adds up 50 and 100. Zero cents appear as a dash.
  EXPECT_EQ(renderUsage(seven),
            "BUCKET  SPEND  REQS  M1     M2  M3  M4  M5     OTHER  \n"
            "first   €0.00  2     —      —   —   —   €0.07  —      \n"
            "second  €0.05  0     —      —   —   —   —      —      \n"
            "Mar 02  €3.00  3     €1.50  —   —   —   —      €1.50  \n"
            "\nTotal: €12.34 across 9 requests (2026-03-01 → 2026-03-07)\n"
            "Cache savings: ~€0.42 (5000 cached tokens)\n");

  // Exactly five models: no "other" column; no savings line under one cent.
  const std::string five = R"({"from":"a","to":"b","totals":{"total_cents":0,"n_reqs":1,
    "by_virtual_model":[{"virtual_model":"m1"},{"virtual_model":"m2"},{"virtual_model":"m3"},{"virtual_model":"m4"},
      {"virtual_model":"m5"}],"cache_savings":{"cache_read_tokens":10,"estimated_savings_cents":0}},
    "buckets":[{"starts_at":"x","label":"x","total_cents":0,"n_reqs":1}]})";
  // The total line comes from the totals object and not from adding up the buckets. The 10 cached
  // tokens are not mentioned, since the savings are 0 cents.
  EXPECT_EQ(renderUsage(five),
            "BUCKET  SPEND  REQS  M1  M2  M3  M4  M5  \n"
            "x       €0.00  1     —   —   —   —   —   \n"
            "\nTotal: €0.00 across 1 requests (a → b)\n");

  // Three forms of "nothing used": an empty list, null, and a list whose only bucket is all zero
  // and gets filtered out. The totals are absent too, which must not matter.
  const char* empty[] = {
      R"({"buckets":[]})",
      R"({"buckets":null})",
      R"({"buckets":[{"starts_at":"x","label":"x","total_cents":0,"n_reqs":0}]})",
  };
  for (const char* text : empty) EXPECT_EQ(renderUsage(text), "No AI usage in this window.\n") << text;
  output::CapturedIO cap;
  // A null response is allowed and treated like an empty one.
  renderAiUsageTable(output::io(), nullptr);
  EXPECT_EQ(cap.out(), "No AI usage in this window.\n");
}

TEST(AiUsageTable, CentsAndRequestTimes) {
  // Amounts are in cents and may have fractions: 0.4 rounds to €0.00. The minus sign follows the
  // currency sign, so -250 becomes €-2.50, and thousands are not separated.
  const std::pair<double, const char*> cents[] = {
      {0, "€0.00"}, {1, "€0.01"}, {0.4, "€0.00"}, {-250, "€-2.50"}, {123456, "€1234.56"}};
  for (const auto& [c, want] : cents) EXPECT_EQ(fmtCents(c), want) << c;

  struct Case {
    const char* tz;
    const char* stamp;
    const char* want;
  };
  // Stamps are converted to the local zone. 14:05 at +02:00 is 12:05 in UTC, and 23:40 UTC plus
  // 5:30 is 05:10 the next day in Kolkata. Fractions of a second are dropped, and text that is no
  // time gives a fixed placeholder in place of an error.
  const Case times[] = {
      {"UTC", "2026-03-07T14:05:59Z", "Mar 07 14:05"},
      {"UTC", "2026-03-07T14:05:00.123456+02:00", "Mar 07 12:05"},
      {"Asia/Kolkata", "2026-03-07T23:40:00Z", "Mar 08 05:10"},
      {"UTC", "yesterday", "Jan 01 00:00"},
      {"UTC", "", "Jan 01 00:00"},
  };
  for (const auto& c : times) {
    bench::ScopedEnv env;
    env.set("TZ", c.tz);
    // The C library keeps its zone data until told to read TZ again, so changing the variable
    // alone is not enough.
    tzset();
    EXPECT_EQ(requestTime(c.stamp), c.want) << c.tz << " " << c.stamp;
  }
  // Runs after the last ScopedEnv has gone out of scope, so that later tests in this process do
  // not keep a zone from the table.
  tzset();
}

// ---- commands ----

void answerIdentity(bench::FakeAPI& api, const char* role, const char* permission) {
  // Answers the identity request that decides between own and fleet mode. The role belongs to the
  // user and the permission to the API key, so a test can set each of them.
  api.on("GET", "/api/v1/me", 200,
         nlohmann::json{{"user", {{"role", role}}}, {"api_key", {{"permission", permission}, {"scopes", {"*"}}}}});
}

// Runs the spend commands against the fake API. A test first picks an identity with asStaff or
// asCustomer, then registers the answers, runs the command, and finally checks the output and the
// recorded requests. Staff get the fleet-wide admin endpoints, customers their own data under /me.
class AiSpendCommand : public AdminBench {
 protected:
  void asStaff() { answerIdentity(api, "admin", "admin"); }
  void asCustomer() { answerIdentity(api, "user", "full"); }
  // Gives the recorded GET requests for one path. Tests mostly use the count, to show that an
  // endpoint was not contacted or got no further request.
  std::vector<bench::RecordedRequest> sentTo(const char* path) { return api.find("GET", path); }
};

TEST_F(AiSpendCommand, UsageQueryAndChecks) {
  api.on("GET", "/api/v1/me/ai_requests/costs", 200, R"({"period":"day","buckets":[]})");
  auto r = cli.run({"ai-usage", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "No AI usage in this window.\n");
  // Without flags the command asks for 30 days in daily buckets.
  EXPECT_EQ(api.last("GET", "/api/v1/me/ai_requests/costs").query, "days=30&period=day");

  // The list flag accepts commas and repetition together, giving three virtual_model parameters in
  // the order they were typed. The space in "x y" is encoded as "+". 90 is the largest accepted
  // number of days.
  auto all = cli.run({"ai-usage", "--period", "hour", "--date", "2026-03-07", "--virtual-model", "vandu-ai,vandu-ai-sub",
                      "--virtual-model", "x y", "--instance", "alpha", "--from", "2026-03-01", "--days", "90"});
  ASSERT_EQ(all.exitCode, 0) << all;
  // Keys sorted, the lone --from sent unchecked, --instance sent as given.
  EXPECT_EQ(api.last("GET", "/api/v1/me/ai_requests/costs").query,
            "date=2026-03-07&days=90&from=2026-03-01&instance_id=alpha&period=hour"
            "&virtual_model=vandu-ai&virtual_model=vandu-ai-sub&virtual_model=x+y");

  // Remembers the count so far, because the fake API keeps recording across runs. The check after
  // the loop then proves that the rejected calls sent nothing to this endpoint.
  const size_t before = sentTo("/api/v1/me/ai_requests/costs").size();
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // The limits are tested just outside the range on both sides. The last row shows that --days is
  // checked even when both dates are given.
  const Bad bad[] = {
      {{"ai-usage", "--period", "week"}, "invalid --period \"week\" (must be day or hour)"},
      {{"ai-usage", "--days", "0"}, "--days must be between 1 and 90 (got 0)"},
      {{"ai-usage", "--days", "91", "--from", "2026-01-01", "--to", "2026-01-02"}, "--days must be between 1 and 90 (got 91)"},
  };
  for (const auto& b : bad) {
    auto x = cli.run(b.args);
    EXPECT_EQ(x.exitCode, 1) << x;
    EXPECT_THAT(x.err, HasSubstr(b.err)) << x;
  }
  EXPECT_EQ(sentTo("/api/v1/me/ai_requests/costs").size(), before);

  // Registering the same path again replaces the earlier answer for the runs that follow.
  api.on("GET", "/api/v1/me/ai_requests/costs", 200, R"({"period":"day","from":"a","to":"b"})");
  auto j = cli.run({"ai-usage", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  // The JSON output is the decoded record and not the raw response: members missing from the
  // answer appear with their defaults, null for lists and 0 for numbers. Scripts can thus rely on
  // the same keys each time.
  EXPECT_EQ(j.json(), nlohmann::json::parse(R"({"period":"day","from":"a","to":"b","buckets":null,
    "totals":{"total_cents":0,"n_reqs":0,"by_virtual_model":null,
    "cache_savings":{"cache_read_tokens":0,"estimated_savings_cents":0}}})"));
}

TEST_F(AiSpendCommand, CostsFleetModeGoldenAndQuery) {
  asStaff();
  // The instance list is needed because this mode turns the name given to --instance into an ID
  // before asking for costs.
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  // 9 characters of prefix, 27 of filler and 9 of suffix make 45, which is 5 more than the table
  // shows.
  const std::string longModel = "provider/" + std::string(27, 'x') + "-model-v1";  // 45 bytes
  ASSERT_EQ(longModel.size(), 45u);
  api.on("GET", "/api/v1/admin/ai_requests/costs", 200,
         nlohmann::json{{"summary", {{"total_cost_usd", 1.23456}, {"total_requests", 10}, {"total_tokens", 5000}, {"period_days", 7}}},
                        {"by_period", {{{"period", "2026-03-01"}, {"cost_usd", 0.5}, {"requests", 4}, {"tokens", 2000}}}},
                        {"by_instance", {{{"instance_id", kID}, {"instance_name", "alpha"}, {"cost_usd", 1.23456}, {"requests", 10}, {"tokens", 5000}}}},
                        {"by_model", {{{"model", longModel}, {"cost_usd", 0.00005}, {"requests", 1}, {"tokens", 3}}}}});
  auto r = cli.run({"ai-costs", "--no-color", "--period", "week", "--instance", "alpha", "--days", "7"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Dollar amounts are rounded to four places, so 1.23456 prints as $1.2346 and 0.00005 as
  // $0.0001. The first heading takes its word from --period. A long model name loses its beginning
  // and keeps the last 40 bytes, hence substr(5).
  EXPECT_EQ(r.out,
            "\n"
            "Total Cost:          $1.2346\n"
            "Total Requests:      10\n"
            "Total Tokens:        5000\n"
            "Period:              Last 7 days\n"
            "\nCosts by week:\n"
            "PERIOD      COST     REQUESTS  TOKENS  \n"
            "2026-03-01  $0.5000  4         2000    \n"
            "\nCosts by instance:\n"
            "INSTANCE  COST     REQUESTS  TOKENS  \n"
            "alpha     $1.2346  10        5000    \n"
            "\nCosts by model:\n"
            "MODEL                                     COST     REQUESTS  TOKENS  \n" +
                longModel.substr(5) + "  $0.0001  1         3       \n");
  // The query holds the resolved ID and not the name "alpha". Parameters keep a fixed order in
  // this mode; they are not sorted as in the own mode.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/ai_requests/costs").query, fmt::format("days=7&period=week&instance_id={}", kID));
  // Staff must not trigger a second request for their own costs.
  EXPECT_EQ(sentTo("/api/v1/me/ai_requests/costs").size(), 0u);

  auto dates = cli.run({"ai-costs", "-o", "json", "--from", "2026-01-01", "--to", "2026-01-31"});
  ASSERT_EQ(dates.exitCode, 0) << dates;
  // A pair of dates takes the place of days, which is then missing from the query. The period
  // falls back to day.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/ai_requests/costs").query, "from=2026-01-01&to=2026-01-31&period=day");
  // The ordered type is needed to see the order of the keys, as plain nlohmann::json would sort
  // them and put "by_instance" first.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(dates.out);
  EXPECT_EQ(j.begin().key(), "summary");
  // Shortening is a matter of the table alone; JSON carries the full model name.
  EXPECT_EQ(j["by_model"][0]["model"], longModel);

  // An unknown instance name fails in the resolver, wrapped.
  auto unknown = cli.run({"ai-costs", "--instance", "zulu"});
  EXPECT_EQ(unknown.exitCode, 1) << unknown;
  EXPECT_THAT(unknown.err, HasSubstr("resolve instance: no instance found matching \"zulu\""));
}

// The same command run by a customer: other endpoint, other response shape, and the table known
// from ai-usage.
TEST_F(AiSpendCommand, CostsOwnModeAndChecks) {
  asCustomer();
  api.on("GET", "/api/v1/me/ai_requests/costs", 200,
         R"({"from":"2026-03-01","to":"2026-03-02","totals":{"total_cents":250,"n_reqs":2,
            "by_virtual_model":[{"virtual_model":"vandu-ai"}]},
            "buckets":[{"starts_at":"2026-03-01","label":"Mar 01","total_cents":250,"n_reqs":2,
                        "segments":[{"virtual_model":"vandu-ai","cents":250}]}]})");
  // The flags are those of the staff test, so the differences in query and output come from the
  // identity alone.
  auto r = cli.run({"ai-costs", "--no-color", "--period", "week", "--instance", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "BUCKET  SPEND  REQS  VANDU-AI  \n"
            "Mar 01  €2.50  2     €2.50     \n"
            "\nTotal: €2.50 across 2 requests (2026-03-01 → 2026-03-02)\n");
  // week falls back to day silently; the instance goes as given, unresolved.
  EXPECT_EQ(api.last("GET", "/api/v1/me/ai_requests/costs").query, "days=30&instance_id=alpha&period=day");
  EXPECT_EQ(sentTo("/api/v1/admin/ai_requests/costs").size(), 0u);
  // No lookup of instances takes place in this mode, so no answer is registered for it.
  EXPECT_EQ(sentTo("/api/v1/instances").size(), 0u);

  auto hour = cli.run({"ai-costs", "--period", "hour", "-o", "json"});
  ASSERT_EQ(hour.exitCode, 0) << hour;
  // Unlike week, hour is a period that this endpoint supports, so it is passed on unchanged.
  EXPECT_EQ(api.last("GET", "/api/v1/me/ai_requests/costs").query, "days=30&period=hour");
  EXPECT_EQ(hour.json()["totals"]["total_cents"], 250);

  // Counts requests of every kind, as the next check concerns more than one endpoint.
  const size_t before = api.requests().size();
  // ai-costs insists on both dates, whereas ai-usage sends a single --from to the server.
  auto lone = cli.run({"ai-costs", "--from", "2026-01-01"});
  EXPECT_EQ(lone.exitCode, 1) << lone;
  EXPECT_THAT(lone.err, HasSubstr("--from and --to must be used together"));
  // Goes through the requests made since the count was taken and allows just the identity path, so
  // neither costs nor instances were asked for.
  for (size_t i = before; i < api.requests().size(); ++i) {
    EXPECT_EQ(api.requests()[i].path, "/api/v1/me") << "only the help visibility check may ask";
  }
}

TEST_F(AiSpendCommand, IdentifyCallerFailure) {
  // Both commands need to know who is calling before they can choose an endpoint, so a refused key
  // stops them at the first step.
  api.on("GET", "/api/v1/me", 401, R"({"error":"bad key"})");
  for (const char* cmd : {"ai-costs", "ai-requests"}) {
    auto r = cli.run({cmd});
    // A rejected key ends with exit code 2, while the failed argument checks above end with 1.
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_THAT(r.err, HasSubstr("identify caller: ")) << r;
  }
  // Adds up the counts for all four data endpoints; a sum of 0 means that none was tried as a
  // fallback.
  EXPECT_EQ(sentTo("/api/v1/admin/ai_requests/costs").size() + sentTo("/api/v1/admin/ai_requests").size() +
                sentTo("/api/v1/me/ai_requests").size() + sentTo("/api/v1/me/ai_requests/costs").size(),
            0u);
}

nlohmann::json fleetRequests() {
  // The three records cover different gaps. r1 is complete and has a long model name, r2 has
  // explicit nulls, an empty model_used and an unreadable time, and r3 leaves the optional members
  // out altogether.
  return nlohmann::json::parse(R"([
    {"id":"r1","instance_name":"alpha","username":"ann","virtual_model":"vandu-ai-fallback",
     "model_requested":"req-model","model_used":"provider/xxxxxxxxxxxxxxxxxxxxxxxxxxx-model-v1","status_code":200,
     "total_tokens":1500,"cost_usd":0.01234,"latency_ms":850,"created_at":"2026-03-07T23:40:00.5Z"},
    {"id":"r2","instance_name":"bravo","username":"bob","virtual_model":"vandu-ai-sub","model_requested":"small",
     "model_used":"","status_code":429,"total_tokens":null,"cost_usd":null,"latency_ms":null,"created_at":"bad"},
    {"id":"r3","instance_name":"alpha","username":"ann","virtual_model":"vandu-ai-heartbeat","model_used":"hb",
     "status_code":200,"created_at":"2026-03-07T09:00:00Z"}
  ])");
}

TEST_F(AiSpendCommand, RequestsFleetModeInTwoZones) {
  asStaff();
  api.on("GET", "/api/v1/admin/ai_requests", 200, fleetRequests());
  auto r = cli.run({"ai-requests", "--no-color", "--instance", "some id"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The model column takes model_used and falls back to model_requested when that is empty, as
  // with "small". It keeps the last 30 characters of a long name. Sub and heartbeat requests get a
  // short suffix, a fallback gets a line of its own under the model. Null and absent numbers both
  // print as "-".
  EXPECT_EQ(r.out,
            "TIME          INSTANCE  USER  MODEL                           TOKENS  COST     LATENCY  STATUS  \n"
            "Mar 07 23:40  alpha     ann   xxxxxxxxxxxxxxxxxxxxx-model-v1  1500    $0.0123  850ms    200     \n"
            "                              ↩ fallback                                                        \n"
            "Jan 01 00:00  bravo     bob   small (sub)                     -       -        -        429     \n"
            "Mar 07 09:00  alpha     ann   hb (hb)                         -       -        -        200     \n"
            "\n3 request(s) shown\n");
  // ai-requests sends the instance text as typed, merely encoded, even in fleet mode. ai-costs
  // would resolve it to an ID first.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/ai_requests").query, "per_page=50&instance_id=some+id");

  // The zone is set for this one run through its options. At 5:30 ahead of UTC, 23:40 becomes
  // 05:10 on the next day and 09:00 becomes 14:30.
  auto kolkata = cli.run({"ai-requests", "--no-color"}, [](bench::RunOptions& o) { o.tz = "Asia/Kolkata"; });
  ASSERT_EQ(kolkata.exitCode, 0) << kolkata;
  EXPECT_THAT(kolkata.out, HasSubstr("\nMar 08 05:10  alpha"));
  EXPECT_THAT(kolkata.out, HasSubstr("\nMar 07 14:30  alpha"));
  EXPECT_EQ(api.last("GET", "/api/v1/admin/ai_requests").query, "per_page=50");

  auto j = cli.run({"ai-requests", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(j.out);
  // Must stop the test on a wrong size, because the lines below index the second element.
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  // Looks at r2, whose input lacks several of these members. All 17 keys are still written, in the
  // order of the record type.
  for (const auto& [k, v] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "instance_id", "instance_name", "user_id", "username", "virtual_model",
                                            "model_requested", "model_used", "status_code", "prompt_tokens",
                                            "completion_tokens", "total_tokens", "cost_usd", "latency_ms",
                                            "error_details", "message_count", "created_at"}));
  // Null and missing are kept apart by the type of the member: the cost stays null, while an
  // absent instance_id becomes an empty string.
  EXPECT_EQ(list[1]["cost_usd"], nullptr);
  EXPECT_EQ(list[1]["instance_id"], "");
}

TEST_F(AiSpendCommand, RequestsOwnModeAndEmptyList) {
  asCustomer();
  // The own endpoint wraps its list in an object, unlike the plain array of the fleet endpoint,
  // and gives costs in cents instead of dollars.
  api.on("GET", "/api/v1/me/ai_requests", 200, R"({"ai_requests":[
    {"id":"q1","created_at":"2026-03-07T14:05:00Z","virtual_model":"vandu-ai","total_tokens":900,"cache_read_tokens":300,
     "cost_cents":12.6,"latency_ms":400,"status_code":200},
    {"id":"q2","created_at":"2026-03-07T14:06:00Z","virtual_model":"","cache_read_tokens":0,"cost_cents":0,"status_code":500}]})");
  auto r = cli.run({"ai-requests", "--no-color", "--instance", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // 12.6 cents round to €0.13. A zero means different things per column: no cached tokens print as
  // "-", but a cost of 0 is a real amount and prints as €0.00. An empty model name becomes a dash.
  EXPECT_EQ(r.out,
            "TIME          VIRTUAL MODEL  TOKENS  CACHED  SPEND  LATENCY  STATUS  \n"
            "Mar 07 14:05  vandu-ai       900     300     €0.13  400ms    200     \n"
            "Mar 07 14:06  —              -       -       €0.00  -        500     \n"
            "\n2 request(s) shown\n");
  // The own mode sends its parameters sorted by key, so instance_id comes before per_page; the
  // fleet mode has them the other way round.
  EXPECT_EQ(api.last("GET", "/api/v1/me/ai_requests").query, "instance_id=alpha&per_page=50");
  EXPECT_EQ(sentTo("/api/v1/admin/ai_requests").size(), 0u);

  // An empty list prints the sentence in every output mode.
  for (const char* body : {R"({"ai_requests":[]})", R"({"ai_requests":null})", "{}"}) {
    api.on("GET", "/api/v1/me/ai_requests", 200, body);
    for (const char* mode : {"table", "json"}) {
      auto e = cli.run({"ai-requests", "-o", mode});
      EXPECT_EQ(e.exitCode, 0) << e;
      EXPECT_EQ(e.out, "No AI requests found.\n") << body << " " << mode;
    }
  }
  // Switches the identity within the test, so the next run goes to the fleet endpoint, whose empty
  // answer is a bare array.
  asStaff();
  api.on("GET", "/api/v1/admin/ai_requests", 200, "[]");
  auto fleetEmpty = cli.run({"ai-requests", "-o", "json"});
  EXPECT_EQ(fleetEmpty.out, "No AI requests found.\n") << fleetEmpty;
}

}  // namespace
}  // namespace vandu::commands
