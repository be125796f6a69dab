// `payments`, `purchases`, `subs` and `revenue-history` against the fake API (golden tables,
// footers, empty answers, JSON records, the window sent as given), `formatEventDetails` as a
// table, and the exit codes of every report command's wrapped errors.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "base/json.hpp"
#include "commands/analytics/analytics.hpp"
#include "commands/instance_fixtures.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using namespace vandu::instancetest;

TEST(CommerceEventDetails, PartsPerKind) {
  {
  // The inner block ends the life of env before the last tzset of the test, so the C library
  // rereads the zone after env is gone.
  bench::ScopedEnv env;
  env.set("TZ", "UTC");
  // Changing the variable is not enough: the C library keeps its own zone data, and localtime_r
  // need not reread TZ by itself.
  tzset();
  struct Case {
    const char* json;
    const char* want;
  };
  // Plan prices are rounded to whole euros (19.5 gives €20), other amounts keep two decimals. An
  // end date that is empty or unreadable drops its part and leaves the rest. The bonus of a top-up
  // depends on bonus_cents: with 0 it is left out although bonus_eur is 2. Zero welcome bonuses,
  // budgets and durations are still printed, and a kind without details, such as refund, gives an
  // empty text.
  const Case cases[] = {
      {R"({"type":"new_subscription","plan_price_eur":19.5,"welcome_bonus_eur":5,"ai_margin_percent":30})",
       "€20/mo, bonus €5.00"},
      {R"({"type":"new_subscription","plan_price_eur":29,"welcome_bonus_eur":0,"grandfathered":true,"smoke_test":true,
           "referred_by":"ann","invite_note":"friend"})",
       "€29/mo, bonus €0.00, grandfathered, smoke-test, cost-exempt, ref: ann, note: friend"},
      {R"({"type":"cancellation","ends_at":"2026-04-05T23:30:00Z","ai_budget_eur":3.5})", "active until Apr 05, budget €3.50"},
      {R"({"type":"cancellation","ends_at":"","ai_budget_eur":1})", "budget €1.00"},
      {R"({"type":"cancellation","ends_at":"next month","ai_budget_eur":1})", "budget €1.00"},
      {R"({"type":"top_up","amount_eur":10,"bonus_cents":0,"bonus_eur":2,"ai_budget_eur":12.5})", "€10.00, balance €12.50"},
      {R"({"type":"auto_top_up","amount_eur":10,"bonus_cents":100,"bonus_eur":1,"ai_budget_eur":13.5})",
       "€10.00, +€1.00 bonus, balance €13.50"},
      {R"({"type":"voucher_redemption","budget_eur":15,"duration_days":30,"voucher_note":"launch"})",
       "€15.00 budget, 30d, note: launch"},
      {R"({"type":"voucher_redemption","budget_eur":0,"duration_days":0})", "€0.00 budget, 0d"},
      {R"({"type":"refund","amount_eur":10})", ""},
  };
  for (const auto& c : cases) {
    const auto e = base::decodeJSON<api::SubscriptionEvent>(c.json, {});
    EXPECT_EQ(formatEventDetails(e), c.want) << c.json;
  }
  // The zone changes within the same process, so tzset is needed again before the next formatting.
  env.set("TZ", "America/New_York");
  tzset();
  // 02:00 UTC on April 5 is 22:00 on April 4 in New York, four hours behind in summer time, so the
  // local date differs from the one in the JSON.
  const auto late = base::decodeJSON<api::SubscriptionEvent>(
      R"({"type":"cancellation","ends_at":"2026-04-05T02:00:00Z","ai_budget_eur":0})", {});
  EXPECT_EQ(formatEventDetails(late), "active until Apr 04, budget €0.00") << "the end date in local time";
  }
  // Without this call the C library could keep New York time for later tests in the same process.
  tzset();
}

class CommerceCommand : public AdminBench {};

TEST_F(CommerceCommand, PaymentsAndPurchases) {
  // The answer says 48 hours while the command asks for 5000, so the footer shows which number it
  // uses. The second payment has a +01:00 offset, no user name and no amount_cents, so its amount
  // has to come from amount_eur.
  api.on("GET", "/api/v1/admin/payments", 200, R"({"hours":48,"since":"s","payments":[
    {"id":"p1","created_at":"2026-03-05T14:30:00Z","username":"ann","amount_cents":1900,"amount_eur":19,
     "currency":"eur","kind":"subscription","stripe_charge_id":"ch_1"},
    {"id":"p2","created_at":"2026-03-05T15:00:00+01:00","username":"","amount_eur":5.555,"currency":"eur",
     "kind":"top_up","stripe_charge_id":"ch_2"}]})");
  auto r = cli.run({"payments", "--no-color", "--hours", "5000"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // 15:00+01:00 appears as 14:00, so these times hold for a command running in UTC. The double
  // nearest to 5.555 lies just below it, which is why two decimals give 5.55 and not 5.56.
  EXPECT_EQ(r.out,
            "TIME          USER  KIND          AMOUNT  CURRENCY  STRIPE ID  \n"
            "Mar 05 14:30  ann   subscription  19.00   eur       ch_1       \n"
            "Mar 05 14:00  -     top_up        5.55    eur       ch_2       \n"
            "\n2 payments (last 48 hours)\n");
  // The large window is sent as typed, neither capped nor refused.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/payments").query, "hours=5000");

  api.on("GET", "/api/v1/admin/purchases", 200, R"({"hours":24,"purchases":[
    {"occurred_at":"2026-03-05T09:05:00Z","username":"","amount_eur":10,"bonus_eur":1,"balance_after_eur":21.5}]})");
  auto p = cli.run({"purchases", "--no-color"});
  ASSERT_EQ(p.exitCode, 0) << p;
  // Here an empty user name leaves a blank cell, unlike the "-" in the payments table, while the
  // missing Stripe id does show "-".
  EXPECT_EQ(p.out,
            "TIME          USER  AMOUNT  BONUS  BALANCE  STRIPE ID  \n"
            "Mar 05 09:05        €10.00  €1.00  €21.50   -          \n"
            "\n1 purchases (last 24 hours)\n");
  // No flag was given, so 24 is the command's own default.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/purchases").query, "hours=24");

  struct Empty {
    const char* cmd;
    const char* path;
    const char* body;
    const char* want;
  };
  // The list is null, empty or absent altogether, and each form leads to the same kind of message
  // with exit code 0. The number in the text comes from the answer: no window is passed on the
  // command line, yet payments reports 720 hours and purchases 3.
  const Empty empties[] = {
      {"payments", "/api/v1/admin/payments", R"({"hours":720,"payments":null})", "No payments in the last 720 hours.\n"},
      {"purchases", "/api/v1/admin/purchases", R"({"hours":3,"purchases":[]})", "No purchases in the last 3 hours.\n"},
      {"subs", "/api/v1/admin/subscription_events", R"({"hours":24})", "No subscription events in the last 24 hours.\n"},
      {"revenue-history", "/api/v1/admin/revenue_history", R"({"days":365,"by_period":[]})",
       "No revenue recorded in the last 365 days.\n"},
  };
  for (const auto& e : empties) {
    api.on("GET", e.path, 200, e.body);
    auto x = cli.run({e.cmd, "--no-color"});
    EXPECT_EQ(x.exitCode, 0) << x;
    EXPECT_EQ(x.out, e.want) << e.cmd;
  }
}

TEST_F(CommerceCommand, SubsTable) {
  // The two events differ on purpose: a known kind with a payment, and a kind the table has no
  // label for, without payment or amounts.
  api.on("GET", "/api/v1/admin/subscription_events", 200, R"({"hours":12,"events":[
    {"type":"top_up","occurred_at":"2026-03-05T08:00:00Z","username":"ann","user_state":"subscribed","has_payment":true,
     "amount_eur":10,"bonus_cents":0,"ai_budget_eur":12.5},
    {"type":"refund","occurred_at":"2026-03-05T09:00:00Z","username":"bob","user_state":"registered"}]})");
  auto r = cli.run({"subs", "--no-color", "--hours", "12"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The known kind gets a label, while "refund" is printed as received with empty details.
  // has_payment adds "[pay]" to the state. Widths count characters, not bytes: the details text
  // has 22 characters, though each euro sign takes three bytes in UTF-8, so the column with its
  // gap is 24 wide.
  EXPECT_EQ(r.out,
            "TIME          TYPE    USER  STATE             DETAILS                 \n"
            "Mar 05 08:00  Top-Up  ann   subscribed [pay]  €10.00, balance €12.50  \n"
            "Mar 05 09:00  refund  bob   registered                                \n"
            "\n2 events (last 12 hours)\n");
  EXPECT_EQ(api.last("GET", "/api/v1/admin/subscription_events").query, "hours=12");
}

TEST_F(CommerceCommand, RevenueHistoryTotalsAndJson) {
  // total_revenue_eur is 999, although the parts give 100 + 50 - 2.5 = 147.5. A footer that did
  // its own sum would therefore be noticed. The second period has no readable date and lacks two
  // amounts.
  const std::string body = R"({"days":30,"since":"2026-02-05","amounts_are_net":true,"subscription_vat_rate_assumed":0.19,
    "summary":{"total_subscription_revenue_eur":100,"total_topup_revenue_eur":50,"total_refunded_eur":2.5,
               "total_revenue_eur":999},
    "by_period":[{"period":"2026-03-05","subscription_revenue_eur":10,"topup_revenue_eur":5,"refunded_eur":2.5},
                 {"period":"not a day","subscription_revenue_eur":1}]})";
  api.on("GET", "/api/v1/admin/revenue_history", 200, body);
  // Honolulu is ten hours behind UTC, so midnight UTC on March 5 is still March 4 there. A day
  // converted to local time would print "Mar 04".
  auto r = cli.run({"revenue-history", "--no-color"}, [](bench::RunOptions& o) { o.tz = "Pacific/Honolulu"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  // The day stays the calendar date given, whatever the local zone; the day total is computed,
  // the footer total is the service's.
  EXPECT_EQ(r.out,
            "DATE    SUBS (€)  TOP-UPS (€)  REFUNDS (€)  TOTAL (€)  \n"
            "Mar 05  10.00     5.00         2.50         12.50      \n"
            "Jan 01  1.00      0.00         0.00         1.00       \n"
            "\nSubs €100.00 · Top-ups €50.00 · Refunds €2.50 · Total €999.00 over 30 days"
            " (net of VAT & refunds, subs assume 19% VAT)\n");
  // The default request is for 365 days, while the footer above says 30, the number from the
  // answer.
  EXPECT_EQ(api.last("GET", "/api/v1/admin/revenue_history").query, "days=365");

  nlohmann::json gross = nlohmann::json::parse(body);
  // Only this flag changes, so a difference in the footer can come from nothing else.
  gross["amounts_are_net"] = false;
  api.on("GET", "/api/v1/admin/revenue_history", 200, gross);
  auto g = cli.run({"revenue-history", "--no-color", "--days", "30"});
  ASSERT_EQ(g.exitCode, 0) << g;
  // Matching the end of the output, newline included, proves that the note about VAT is gone.
  EXPECT_THAT(g.out, ::testing::EndsWith("Total €999.00 over 30 days\n"));
  EXPECT_EQ(api.last("GET", "/api/v1/admin/revenue_history").query, "days=30");

  // The summary, the VAT members and since are left out here, to show that the JSON form still
  // prints them.
  api.on("GET", "/api/v1/admin/revenue_history", 200, R"({"days":7,"by_period":[]})");
  auto j = cli.run({"revenue-history", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  // The ordered type keeps keys as they stand in the text. The plain json type sorts them, which
  // would hide the order being tested.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(j.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // All six keys appear although the answer had two, so the output is written from the decoded
  // record and not copied from the body. This differs from `alerts list`, which reprints the
  // answer with sorted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"by_period", "summary", "amounts_are_net", "subscription_vat_rate_assumed",
                                            "days", "since"}));
  // An empty list must stay a list for scripts that loop over it, not turn into null.
  EXPECT_EQ(parsed["by_period"], nlohmann::json::array());
}

// Every report wraps a failed fetch with its own text and keeps the exit code of the answer.
TEST_F(CommerceCommand, ExitCodesOfEveryReport) {
  // The account lookup keeps answering 200 with an admin role and full scopes, so the routes set
  // to fail below are the report routes alone.
  api.on("GET", "/api/v1/me", 200,
         R"({"user":{"role":"admin"},"api_key":{"permission":"admin","scopes":["*"]}})");
  struct Report {
    std::vector<std::string> args;
    const char* path;
    const char* wrapper;  // "" when the error passes unchanged
  };
  const Report reports[] = {
      {{"payments"}, "/api/v1/admin/payments", "failed to get payments: "},
      {{"purchases"}, "/api/v1/admin/purchases", "failed to get purchases: "},
      {{"subs"}, "/api/v1/admin/subscription_events", "failed to get subscription events: "},
      {{"revenue-history"}, "/api/v1/admin/revenue_history", "failed to get revenue history: "},
      {{"daily"}, "/api/v1/admin/daily_metrics", "failed to fetch daily metrics: "},
      {{"engagement-metrics"}, "/api/v1/admin/engagement_metrics", "failed to fetch engagement metrics: "},
      {{"budget-analytics"}, "/api/v1/admin/budget_analytics", "failed to fetch budget analytics: "},
      {{"ai-costs"}, "/api/v1/admin/ai_requests/costs", "failed to fetch AI costs: "},
      {{"ai-requests"}, "/api/v1/admin/ai_requests", "failed to list AI requests: "},
      {{"ai-usage"}, "/api/v1/me/ai_requests/costs", "failed to fetch AI usage: "},
      {{"alerts", "list"}, "/api/v1/alerts", ""},
  };
  // The same mapping as for the alerts commands. Five statuses over eleven reports make 55 runs,
  // so a report that loses the status while wrapping the error shows up by its path and status.
  const std::pair<int, int> statuses[] = {{401, 2}, {403, 2}, {404, 3}, {422, 4}, {500, 1}};
  for (const auto& [status, exitCode] : statuses) {
    for (const auto& rep : reports) {
      api.on("GET", rep.path, status, R"({"error":"refused here"})");
      auto r = cli.run(rep.args);
      EXPECT_EQ(r.exitCode, exitCode) << rep.path << " " << status << r;
      // An empty wrapper is found in any text, so for `alerts list` this line checks nothing and
      // the next one does the work.
      EXPECT_THAT(r.err, HasSubstr(std::string(rep.wrapper))) << r;
      EXPECT_THAT(r.err, HasSubstr("refused here")) << r;
      // The error belongs on standard error. Output piped to another program must stay empty, with
      // no table header or partial JSON.
      EXPECT_EQ(r.out, "") << r;
    }
  }
}

}  // namespace
}  // namespace vandu::commands
