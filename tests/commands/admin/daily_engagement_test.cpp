// `daily`, `engagement-metrics` and `budget-analytics` against the fake API: golden text views
// from small answers, the JSON records, the requests and the errors around the fetches; the
// number helpers of the text views on their own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/analytics/analytics.hpp"
#include "commands/instance_fixtures.hpp"
#include "output/output.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vandu::instancetest;

// The dash is a multi-byte character in UTF-8, so it is appended as a string 50 times; the
// std::string(count, char) constructor could not build this line.
std::string dailyRule() {
  std::string r;
  for (int i = 0; i < 50; ++i) r += "─";
  return r;
}

// Ten dashes longer than the rule of the daily view, so the two helpers cannot stand in for each
// other in the expected texts.
std::string engagementRule() {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "─";
  return r;
}

// The cases sit on both sides of each new separator: 999 has none, 1000 gets the first, 1234567
// gets two. Negative numbers are left ungrouped, so -5000 stays "-5000".
TEST(DailyNumbers, FormatNumberGroupsThousands) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},         {1000, "1,000"},          {-5000, "-5000"},
      {12345, "12,345"}, {999999, "999,999"},  {1234567, "1,234,567"},  {100000000, "100,000,000"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatNumber(n), want) << n;
}

// The shared answer is uneven on purpose of the checks below: one subscription has an email but no
// username, one top-up has no username and its amount as a string, voucher_redemptions has no
// items, and one server has a null max. The full-text, edge-case and JSON tests all start from it,
// so changing a value here means changing the expected text in several places.
nlohmann::json dailyAnswer() {
  return nlohmann::json::parse(R"({
    "generated_at": "2026-03-07T23:30:00-05:00",
    "period_hours": 24,
    "fleet": {"total_running": 42, "active_users_today": 17,
              "user_states": {"registered": 5, "trial": 2, "voucher": 0, "subscribed": 30}},
    "revenue": {
      "new_subscriptions": {"count": 2, "items": [{"username": "ann", "plan": "pro"}, {"email": "x@y"}]},
      "cancellations": {"count": 1, "items": [{"username": "cid"}]},
      "top_ups": {"count": 2, "total_eur": 30, "items": [{"username": "bea", "amount_eur": 20}, {"amount_eur": "10"}]},
      "voucher_redemptions": {"count": 0}
    },
    "ai_budget": {"total_spend_eur": 12.345, "total_requests": 1234, "total_tokens": 9876543,
                  "paid_spend_eur": 3, "free_spend_eur": 1, "provider_cost_eur": 2.5, "margin_eur": 1.5,
                  "active_users": 17, "spend_per_active_user": 0.726,
                  "by_user_state": [{"state": "subscribed", "user_count": 30, "total_spend_eur": 3,
                                     "paid_spend_eur": 3, "free_spend_eur": 0}],
                  "top_consumers": [{"username": "ann", "total_spend_eur": 2, "paid_spend_eur": 2, "requests": 400}]},
    "servers": [{"name": "fsn1-04", "running": 7, "max": 20, "full": false},
                {"name": "hel1-01", "running": 9, "max": null, "full": true}]
  })");
}

class DailyCommand : public AdminBench {};

// Compares the whole output, padding included. Rounding and shares can be traced from the answer:
// 12.345 becomes €12.35, 0.726 becomes €0.73, and paid 3 with free 1 gives 3 / (3 + 1) = 75%. The
// subscription without a username gets no line, while the top-up without one keeps its line with
// an empty name, and its string amount "10" counts as €0.00.
TEST_F(DailyCommand, GoldenText) {
  api.on("GET", "/api/v1/admin/daily_metrics", 200, dailyAnswer());
  // The surplus word must be accepted without an error and without changing the output.
  auto r = cli.run({"daily", "--no-color", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The date keeps the stamp's own offset (23:30 at -05:00 is the 8th in UTC).
  const std::string want = fmt::format(
      "\nDaily Metrics — 2026-03-07\n\n"
      "Fleet\n{rule}\n"
      "  42 instances running\n"
      "  17 active users (sent a message)\n"
      "  30 subscribed · 5 registered\n"
      "\nRevenue (24h)\n{rule}\n"
      "  New Subs:  2\n"
      "    ann\n"
      "  Top-Ups:  2 (€30.00)\n"
      "    bea €20.00\n"
      "     €0.00\n"
      "  Vouchers:  0\n"
      "  Cancellations:  1\n"
      "    cid\n"
      "\nAI Budget (24h)\n{rule}\n"
      "  €12.35 user spend · 1,234 requests · 9,876,543 tokens\n"
      "  Paid: €3.00 (75%) · Free: €1.00 (25%)\n"
      "  €2.50 provider cost · €1.50 margin\n"
      "  Spend/active user: €0.73\n"
      "\n  Spend by state:\n"
      "STATE       USERS  TOTAL  PAID   FREE   \n"
      "subscribed  30     €3.00  €3.00  €0.00  \n"
      "\n  Top 5 by spend:\n"
      "USER  TOTAL  PAID   REQUESTS  \n"
      "ann   €2.00  €2.00  400       \n"
      "\nServers\n{rule}\n"
      "  fsn1-04:   7/20 instances ✓\n"
      "  hel1-01:   9/∞ instances ● full\n"
      "\n",
      fmt::arg("rule", dailyRule()));
  EXPECT_EQ(r.out, want);
  // The command sends no query at all, so the 24 hours in the headings come from period_hours in
  // the answer or are fixed, not from a request parameter.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/daily_metrics").query, "");
}

// Each case changes a few members of the shared answer and looks only for the pieces of text that
// depend on them, so the rest of the view is left to the full-text test.
TEST_F(DailyCommand, EdgeCasesOfTheSections) {
  struct Case {
    const char* name;
    // Applied as a JSON merge patch: objects merge member by member, a null removes the member,
    // and an array replaces the old one whole. Patching only a count therefore leaves the items of
    // that block in place.
    nlohmann::json patch;  // merged into the answer
    std::vector<std::string> want;
    // Pieces that must be absent. They have to be specific enough not to match another section:
    // "ann" also appears among the top consumers, so the first case looks for "ann\n  Top", which
    // only the revenue list would print.
    std::vector<std::string> wantNot;
  };
  // The first case patches three counts because the voucher count is already 0 in the shared
  // answer. The items are still there in the first two cases, which shows that the count, not the
  // list, decides what is printed. The user-state case removes subscribed and registered and keeps
  // trial, which has no text of its own, so the whole line disappears. Server names with their
  // colon fill ten columns; "nbg1-storage:" is 13 long and simply pushes the numbers right instead
  // of being cut.
  const Case cases[] = {
      {"all four revenue counts zero",
       {{"revenue", {{"new_subscriptions", {{"count", 0}}}, {"top_ups", {{"count", 0}}}, {"cancellations", {{"count", 0}}}}}},
       {"\n  No revenue events\n\nAI Budget"},
       {"ann\n  Top", "Top-Ups", "cid"}},
      {"top-ups zero among other events",
       {{"revenue", {{"top_ups", {{"count", 0}, {"total_eur", 5}}}}}},
       {"  Top-Ups:  0\n  Vouchers:  0\n"},
       {"bea"}},
      {"no paid or free spend", {{"ai_budget", {{"paid_spend_eur", 0}, {"free_spend_eur", 0}}}},
       {"  Paid: €0.00 (0%) · Free: €0.00 (0%)\n"}, {}},
      {"no tables when the lists are empty",
       {{"ai_budget", {{"by_user_state", nlohmann::json::array()}, {"top_consumers", nullptr}}}},
       {"  Spend/active user: €0.73\n\nServers"}, {"Spend by state", "Top 5"}},
      {"an unreadable stamp gives the zero date", {{"generated_at", "yesterday"}}, {"Daily Metrics — 0001-01-01\n"}, {}},
      {"no listed user states",
       {{"fleet", {{"user_states", {{"subscribed", nullptr}, {"registered", nullptr}, {"trial", 3}}}}}}, {"(sent a message)\n\nRevenue"}, {"trial"}},
      {"a long server name", {{"servers", {{{"name", "nbg1-storage"}, {"running", 0}, {"max", 1}}}}},
       {"  nbg1-storage: 0/1 instances ✓\n\n"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each round, since merge_patch changes the object in place and one case
    // would otherwise leak into the next.
    nlohmann::json answer = dailyAnswer();
    answer.merge_patch(c.patch);
    api.on("GET", "/api/v1/admin/daily_metrics", 200, answer);
    auto r = cli.run({"daily", "--no-color"});
    // ASSERT leaves the test at once, so a failing run here also skips the remaining cases; the
    // case name in the message tells which one it was.
    ASSERT_EQ(r.exitCode, 0) << c.name << r;
    for (const auto& w : c.want) EXPECT_THAT(r.out, HasSubstr(w)) << c.name;
    for (const auto& w : c.wantNot) EXPECT_THAT(r.out, Not(HasSubstr(w))) << c.name;
  }
}

// Calls the renderer directly with a hand-built response instead of going through the command,
// because the command tests above run with --no-color.
TEST(DailyText, ColoursOfTheServerStatus) {
  // Must exist before output::io() is used below, as it is what captures the text written there
  // and turns colour on.
  output::CapturedIO cap("", {}, /*color=*/true);
  // GeneratedAt is left unset, which gives the same zero date, 0001-01-01, as an unreadable stamp
  // does.
  api::DailyMetricsResponse m;
  // Designated initialisers must follow the order in which the members are declared. The empty Max
  // of the second server is what prints as ∞.
  m.Servers = std::vector<api::DailyMetricsServer>{{.Name = "a", .Running = 1, .Max = 2, .Full = false},
                                                   {.Name = "b", .Running = 3, .Max = std::nullopt, .Full = true}};
  renderDailyText(output::io(), m);
  // The expected text is made with the same styles and colour setting, so the check is about which
  // part is coloured: only the mark, not the name or the numbers. "a:" is padded to ten columns,
  // then one space follows.
  EXPECT_THAT(cap.out(), HasSubstr(fmt::format("  a:         1/2 instances {}\n", output::Green.render("✓", output::io().color()))));
  EXPECT_THAT(cap.out(), HasSubstr(fmt::format("  b:         3/∞ instances {}\n", output::Red.render("● full", output::io().color()))));
  EXPECT_THAT(cap.out(), HasSubstr(output::Bold.render("Daily Metrics — 0001-01-01", output::io().color())));
}

TEST_F(DailyCommand, JsonRecordAndFailure) {
  api.on("GET", "/api/v1/admin/daily_metrics", 200, dailyAnswer());
  auto r = cli.run({"daily", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_TRUE(jqParses(r.out)) << r.out;
  // The ordered type keeps the members as they stand in the text. Plain nlohmann::json would sort
  // them, and the check of the key order below would say nothing about the output.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "period_hours", "fleet", "revenue", "ai_budget", "servers"}));
  EXPECT_EQ(j["servers"][1]["max"], nullptr);
  // The answer has no items for vouchers, yet the record must write the member as null. The parsed
  // value is const, so [] does not add a missing key and the member really has to be in the
  // output.
  EXPECT_EQ(j["revenue"]["voucher_redemptions"]["items"], nullptr);
  // Items as the service sent them, members sorted.
  EXPECT_EQ(r.out.find("\"plan\": \"pro\",\n") < r.out.find("\"username\": \"ann\""), true) << r.out;
  // The JSON record keeps the trial count, which the text view leaves out.
  EXPECT_EQ(j["fleet"]["user_states"]["trial"], 2);

  // The exit code depends on the HTTP status: 403 gives 2, 404 gives 3 and 422 gives 4. Standard
  // output must stay empty on failure, so a script reading it never sees half a report.
  for (const auto& [status, exitCode] : std::vector<std::pair<int, int>>{{403, 2}, {404, 3}, {422, 4}}) {
    api.on("GET", "/api/v1/admin/daily_metrics", status, R"({"error":"no digest"})");
    auto bad = cli.run({"daily"});
    EXPECT_EQ(bad.exitCode, exitCode) << bad;
    EXPECT_THAT(bad.err, HasSubstr("failed to fetch daily metrics: ")) << bad;
    EXPECT_EQ(bad.out, "");
  }
}

// ---- engagement-metrics ----

nlohmann::json engagementAnswer() {
  // Twelve payers, two more than the text view lists, so the cut-off line has something to count.
  // At 19 euros each they add up to the 228 given as mrr_at_risk_eur below.
  nlohmann::json payers = nlohmann::json::array();
  for (int i = 1; i <= 12; ++i) {
    // The second payer has null days_inactive, shown as "never"; the others get 20 + i, so the
    // first has 21. Both branches of the conditional are made json because null and a number have
    // no common type otherwise.
    payers.push_back({{"id", fmt::format("u{}", i)}, {"username", fmt::format("payer{}", i)},
                      {"last_active_at", nullptr}, {"days_inactive", i == 2 ? nlohmann::json() : nlohmann::json(20 + i)},
                      {"mrr_eur", 19}});
  }
  // In nlohmann's brace syntax a list becomes an object only when each element is a pair starting
  // with a string; retention_pct starts with a number and so stays an array. It holds four values
  // although weeks says 12, and its null marks a week without a figure. The grandfathered block
  // has no users member, which the JSON test relies on.
  return {{"generated_at", "2026-03-07T10:00:00Z"},
          {"cached_at", "2026-03-07T09:55:00Z"},
          {"cohort_retention",
           {{"definition", "d"}, {"weeks", 12}, {"timezone", "Europe/Berlin"},
            {"cohorts", {{{"signup_week", "2026-01-05"}, {"size", 7}, {"retention_pct", {100, 45.2, nullptr, 12}}}}}}},
          {"stickiness",
           {{"definition", "d"}, {"timezone", "UTC"}, {"dau", 5}, {"wau", 20}, {"mau", 50}, {"dau_mau_ratio", 0.1},
            {"window", {{"dau_days", 1}, {"wau_days", 7}, {"mau_days", 30}, {"series_days", 30}}},
            {"series", {{{"date", "2026-03-06"}, {"active_users", 4}}, {{"date", "2026-03-07"}, {"active_users", 5}}}}}},
          {"value_funnel",
           {{"definition", "d"},
            {"cohort_window", {{"from", "2026-01-01"}, {"to", "2026-02-01"}, {"size", 80}}},
            {"steps", {{{"step", "signed_up"}, {"count", 80}, {"rate_pct", 100}},
                       {{"step", "first_message"}, {"count", 61}, {"rate_pct", 76.25}}}}}},
          {"dormant_subscribers",
           {{"definition", "d"}, {"threshold_days", 14},
            {"paying", {{"count", 12}, {"mrr_at_risk_eur", 228}, {"users", payers}}},
            {"voucher", {{"count", 3}, {"users", nlohmann::json::array()}}},
            {"grandfathered", {{"count", 1}}}}}};
}

class EngagementCommand : public AdminBench {};

// Whole-output comparison again. Rounding is visible in two places: 76.25 prints as 76.2, since
// the value is an exact tie and goes to the even digit, and 45.2 prints as 45 in the retention
// row, where the null becomes a dot. The series line takes its date and number from the last
// entry.
TEST_F(EngagementCommand, GoldenText) {
  api.on("GET", "/api/v1/admin/engagement_metrics", 200, engagementAnswer());
  auto r = cli.run({"engagement-metrics", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string payerLines;
  // Only ten of the twelve payers are listed, with the name padded to 30 columns; the remaining 12
  // - 10 = 2 appear in the closing "2 more" line.
  for (int i = 1; i <= 10; ++i) {
    payerLines += fmt::format("    {:<30} {}\n", fmt::format("payer{}", i), i == 2 ? "never" : fmt::format("{} days", 20 + i));
  }
  const std::string want = fmt::format(
      "\nEngagement Metrics\n"
      "Generated 2026-03-07T10:00:00Z · cached at 2026-03-07T09:55:00Z\n\n"
      "Stickiness\n{rule}\n"
      "  DAU 5 · WAU 20 · MAU 50\n"
      "  DAU/MAU ratio: 0.100\n"
      "  Series: 2 days, latest 2026-03-07 = 5 active\n"
      "\nValue Funnel\n{rule}\n"
      "  Cohort: 2026-01-01 → 2026-02-01 (80 users)\n"
      "  signed_up          80  (100.0%)\n"
      "  first_message      61  ( 76.2%)\n"
      "\nCohort Retention\n{rule}\n"
      "  1 cohorts × 12 weeks (timezone Europe/Berlin)\n"
      "  2026-01-05  size=7      100   45   ·   12 \n"
      "\nDormant Subscribers\n{rule}\n"
      "  Threshold: 14 days\n"
      "  Paying:        12  (€228 MRR at risk)\n"
      "  Voucher:       3\n"
      "  Grandfathered: 1\n"
      "\n  Top dormant payers:\n"
      "{payers}"
      "    … 2 more (use -o json for full list)\n"
      "\n",
      fmt::arg("rule", engagementRule()), fmt::arg("payers", payerLines));
  EXPECT_EQ(r.out, want);
}

// Covers an empty array for the series and the payers and a null for the cohorts. The blocks react
// differently: the series line and the payer list vanish, heading included, while the cohort block
// keeps its heading and prints a placeholder.
TEST_F(EngagementCommand, EmptyBlocksAndJson) {
  nlohmann::json answer = engagementAnswer();
  answer["stickiness"]["series"] = nlohmann::json::array();
  answer["cohort_retention"]["cohorts"] = nullptr;
  answer["dormant_subscribers"]["paying"]["users"] = nlohmann::json::array();
  api.on("GET", "/api/v1/admin/engagement_metrics", 200, answer);
  auto r = cli.run({"engagement-metrics", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("Series:")));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("Cohort Retention\n{}\n  (no cohorts in window)\n\nDormant", engagementRule())));
  EXPECT_THAT(r.out, HasSubstr("  Grandfathered: 1\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Top dormant payers")));

  // Registers the full answer again, replacing the emptied one, because the checks below index
  // into the cohorts and the payers.
  api.on("GET", "/api/v1/admin/engagement_metrics", 200, engagementAnswer());
  auto j = cli.run({"engagement-metrics", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(j.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "cached_at", "cohort_retention", "stickiness",
                                            "value_funnel", "dormant_subscribers"}));
  // The null must keep its position; dropping it would move the later weeks one place to the left.
  EXPECT_EQ(parsed["cohort_retention"]["cohorts"][0]["retention_pct"][2], nullptr);
  EXPECT_EQ(parsed["dormant_subscribers"]["paying"]["users"][1]["days_inactive"], nullptr);
  // As with the daily record, a list missing from the answer is written as null and not left out.
  EXPECT_EQ(parsed["dormant_subscribers"]["grandfathered"]["users"], nullptr);

  api.on("GET", "/api/v1/admin/engagement_metrics", 404, R"({"error":"gone"})");
  auto bad = cli.run({"engagement-metrics"});
  EXPECT_EQ(bad.exitCode, 3) << bad;
  EXPECT_THAT(bad.err, HasSubstr("failed to fetch engagement metrics: "));
}

// ---- budget-analytics ----

class BudgetCommand : public AdminBench {};

TEST_F(BudgetCommand, GoldenTextAndQueries) {
  api.on("GET", "/api/v1/admin/budget_analytics", 200, nlohmann::json::parse(R"({
    "summary": {"total_user_spend_eur": 100.5, "paid_spend_eur": 80.25, "free_spend_eur": 20.25,
                "provider_cost_eur": 60, "margin_eur": 40.5, "total_users": 12, "period_days": 30},
    "by_user_state": [{"state": "voucher", "user_count": 2, "total_spend_eur": 1, "paid_spend_eur": 0, "free_spend_eur": 1}],
    "top_consumers": [{"username": "ann", "user_id": "u1", "user_state": "subscribed", "total_spend_eur": 9.999,
                       "paid_spend_eur": 9, "free_spend_eur": 1, "provider_cost_eur": 5, "requests": 321}]
  })"));
  auto r = cli.run({"budget-analytics", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "\n"
            "Total User Spend:    €100.50\n"
            "Paid Spend:          €80.25\n"
            "Free Spend:          €20.25\n"
            "Provider Cost:       €60.00\n"
            "Margin:              €40.50\n"
            "Total Users:         12\n"
            "Period:              Last 30 days\n"
            "\nSpend by user state:\n"
            "STATE    USERS  TOTAL SPEND  PAID   FREE   \n"
            "voucher  2      €1.00        €0.00  €1.00  \n"
            "\nTop consumers:\n"
            "USERNAME  TOTAL SPEND  PAID   FREE   PROVIDER COST  REQUESTS  \n"
            "ann       €10.00       €9.00  €1.00  €5.00          321       \n");
  // Without flags the command itself supplies the 30-day window in the request.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/budget_analytics").query, "days=30");

  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  // A state is appended after the window. A from/to pair takes the place of days altogether, so
  // even --days 400 beside it is neither sent nor refused.
  const Case cases[] = {
      {{"--days", "7", "--state", "voucher"}, "days=7&user_state=voucher"},
      {{"--from", "2026-01-01", "--to", "2026-01-31", "--days", "400"}, "from=2026-01-01&to=2026-01-31"},
      // A value cannot add keys of its own to the query.
      {{"--state", "a&days=1"}, "days=30&user_state=a%26days%3D1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"budget-analytics"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto q = cli.run(args);
    ASSERT_EQ(q.exitCode, 0) << q;
    // last() returns the newest request to this path, so it has to be read right after the run it
    // belongs to.
    EXPECT_EQ(api.last("GET", "/api/v1/admin/budget_analytics").query, c.query);
  }
}

// The answer leaves out most of the summary and the whole top_consumers member, while
// by_user_state is present but empty. The text treats both lists alike; the JSON record keeps them
// apart.
TEST_F(BudgetCommand, EmptyListsJsonAndErrors) {
  api.on("GET", "/api/v1/admin/budget_analytics", 200, R"({"summary":{"period_days":7},"by_user_state":[]})");
  auto r = cli.run({"budget-analytics", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("Spend by user state")));
  // The period comes from period_days in the answer: the request still asks for the default 30
  // days, yet 7 is printed.
  EXPECT_THAT(r.out, HasSubstr("Period:              Last 7 days\n"));
  // Nothing may follow the summary, so this also rules out the consumers table, which has no check
  // of its own.
  EXPECT_THAT(r.out, ::testing::EndsWith("Last 7 days\n"));

  auto j = cli.run({"budget-analytics", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  // Missing amounts become 0, the empty list stays [] and the missing one becomes null. Both sides
  // are compared as parsed values, so member order does not matter here.
  EXPECT_EQ(j.json(), nlohmann::json::parse(R"({"summary":{"total_user_spend_eur":0,"paid_spend_eur":0,
     "free_spend_eur":0,"provider_cost_eur":0,"margin_eur":0,"total_users":0,"period_days":7},
     "by_user_state":[],"top_consumers":null})"));

  // Earlier runs in this test have already reached the endpoint, so the refusal is checked against
  // the count taken before it rather than against zero.
  const size_t before = api.count("GET", "/api/v1/admin/budget_analytics");
  auto lone = cli.run({"budget-analytics", "--to", "2026-01-31"});
  EXPECT_EQ(lone.exitCode, 1) << lone;
  EXPECT_THAT(lone.err, HasSubstr("--from and --to must be used together"));
  EXPECT_EQ(api.count("GET", "/api/v1/admin/budget_analytics"), before);

  api.on("GET", "/api/v1/admin/budget_analytics", 422, R"({"error":"bad window"})");
  auto bad = cli.run({"budget-analytics"});
  EXPECT_EQ(bad.exitCode, 4) << bad;
  EXPECT_THAT(bad.err, HasSubstr("failed to fetch budget analytics: "));
}

}  // namespace
}  // namespace vandu::commands
