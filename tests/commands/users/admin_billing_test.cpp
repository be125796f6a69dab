// `billing` against the fake API: the summary, ledger and cost views with their local-time and
// money forms, euro-to-cent conversion, the approval gate of set and extend-trial, and the exit
// codes each wrapper keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_fixtures.hpp"
#include "commands/billing/billing.hpp"

namespace vandu::admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id that the fake user list gives for bob. Only the extend_trial path is built from it; the
// other billing paths carry the name as typed.
constexpr const char* kBillUser = "33333333-aaaa-bbbb-cccc-000000000003";

// Pins both the conversion and the refusal text. The flag decides whether zero is allowed: "0"
// gives 0 cents when a non-negative amount is enough and is refused when a positive one is needed.
TEST(BillingMoney, EurosToCents) {
  struct Case {
    const char* text;
    bool positive;
    long long cents;  // -1: refused
  };
  // Cents are rounded to the nearest, halves up: 12.345 euros is 1234.5 cents and becomes 1235,
  // and 0.005 becomes 1. 0.004 rounds to 0 cents, so it fails as a positive amount although the
  // typed number is above zero. Spaces on either side are refused, exponents are accepted, and
  // 1e300 is refused because it cannot fit in a long long of cents.
  const Case cases[] = {
      {"12.345", false, 1235}, {"19.99", true, 1999}, {"0", false, 0},     {"0.005", true, 1},
      {"0.004", true, -1},     {"0", true, -1},       {"-5", true, -1},    {"-1", false, -1},
      {"ten", true, -1},       {"NaN", false, -1},    {"Inf", true, -1},   {" 5", true, -1},
      {"5 ", false, -1},       {"", true, -1},        {"1e2", true, 10000}, {"1e300", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o;
    long long got = 0;
    o = outcomeOf([&] { got = commands::eurosToCents(c.text, c.positive); });
    // The message quotes the text exactly as typed, and its wording follows the flag, not the
    // reason for the refusal: "NaN" and "-1" read alike.
    if (c.cents < 0) {
      EXPECT_EQ(o.text, fmt::format("invalid amount: {} (must be {} in EUR)", c.text,
                                    c.positive ? "a positive number" : "a non-negative number"));
    } else {
      EXPECT_EQ(o.text, "");
      EXPECT_EQ(got, c.cents);
    }
  }
}

// Each stamp goes through all three formatters under a chosen zone, so a change of day, month or
// year has to show up consistently in every form.
TEST(BillingTimes, LocalForms) {
  struct Case {
    const char* zone;
    const char* stamp;
    const char* dateTime;
    const char* day;
    const char* date;
  };
  // 23:30 at -02:00 is 01:30 UTC on the next day, and 20:00 UTC on Dec 31 is 01:30 on Jan 1, 2027
  // in Kolkata, which is 5:30 ahead. Seconds are cut, not rounded, so 14:30:59.5 stays 14:30. A
  // stamp that does not parse raises no error and shows as the first day of year 1.
  const Case cases[] = {
      {"UTC", "2026-03-05T14:30:59.5Z", "Mar 05 14:30", "Mar 5", "Mar 05, 2026"},
      {"UTC", "2026-03-05T23:30:00-02:00", "Mar 06 01:30", "Mar 6", "Mar 06, 2026"},
      {"Asia/Kolkata", "2026-12-31T20:00:00Z", "Jan 01 01:30", "Jan 1", "Jan 01, 2027"},
      {"UTC", "yesterday", "Jan 01 00:00", "Jan 1", "Jan 01, 0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stamp);
    // The zone must be in place before the formatters run, because the expected texts are local
    // times.
    ZoneScope zone(c.zone);
    EXPECT_EQ(commands::billingDateTime(c.stamp), c.dateTime);
    EXPECT_EQ(commands::billingDay(c.stamp), c.day);
    EXPECT_EQ(commands::billingDate(c.stamp), c.date);
  }
}

using BillingViews = AdminRunBench;

TEST_F(BillingViews, ShowSummary) {
  api.on("GET", "/api/v1/admin/billing/bob", 200,
         nlohmann::json{{"user_id", "u"}, {"username", "bob"}, {"ai_budget_cents", 1250}, {"ai_budget_eur", 12.5},
                        {"grandfathered", true}, {"active_subscription", false},
                        {"welcome_bonus_credited_at", "2026-03-05T10:00:00Z"}, {"extra", 1}});
  // This answer leaves out the budget, names and grandfathered flag and sends a null bonus date,
  // so ann's output shows the default for each: 0 cents, empty text, no, and not credited.
  api.on("GET", "/api/v1/admin/billing/ann", 200,
         nlohmann::json{{"active_subscription", true}, {"welcome_bonus_credited_at", nullptr}});
  TestRun run(api);
  commands::runBillingShow(run.ctx, "bob");
  EXPECT_EQ(run.out(),
            "  Subscription:  inactive\n  AI Budget:     €12.50 (1250 cents)\n  Grandfathered: yes\n"
            "  Welcome bonus: credited Mar 5\n");
  TestRun ann(api);
  commands::runBillingShow(ann.ctx, "ann");
  EXPECT_EQ(ann.out(),
            "  Subscription:  active\n  AI Budget:     €0.00 (0 cents)\n  Grandfathered: no\n"
            "  Welcome bonus: not credited\n");
  TestRun json(api, Format::JSON);
  commands::runBillingShow(json.ctx, "ann");
  EXPECT_TRUE(adminJqParses(json.out()));
  // JSON output is built from the parsed fields, not copied from the answer: keys the server left
  // out still appear with defaults and in a fixed order, so scripts can rely on them being there.
  EXPECT_EQ(json.out(),
            "{\n  \"user_id\": \"\",\n  \"username\": \"\",\n  \"ai_budget_cents\": 0,\n  \"ai_budget_eur\": 0,\n"
            "  \"grandfathered\": false,\n  \"active_subscription\": true,\n  \"welcome_bonus_credited_at\": null\n}\n");
  // The user goes into the path as one escaped segment.
  TestRun odd(api);
  // No answer is set up for this path, so the result of the call is ignored and only the recorded
  // request counts.
  outcomeOf([&] { commands::runBillingShow(odd.ctx, "bob/credit"); });
  // With a raw slash the name would reach bob's credit path instead of naming a user.
  EXPECT_EQ(api.requests().back().path, "/api/v1/admin/billing/bob%2Fcredit");
}

TEST_F(BillingViews, LedgerSignsAndEmptyAnswers) {
  // Three rows for the three signs: a credit, a fractional debit without id or description, and a
  // zero amount with a negative balance. The second has an unreadable time and the third is
  // midnight at +01:00.
  api.on("GET", "/api/v1/admin/billing/bob/ledger", 200,
         nlohmann::json::array({{{"id", "1"}, {"amount_cents", 500}, {"balance_after_cents", 1500},
                                 {"entry_type", "manual_credit"}, {"description", "gift"},
                                 {"created_at", "2026-03-05T14:30:00Z"}},
                                {{"amount_cents", -150.4}, {"balance_after_cents", 1350}, {"entry_type", "ai_usage"},
                                 {"created_at", "bad"}},
                                {{"amount_cents", 0}, {"balance_after_cents", -5}, {"entry_type", "x"},
                                 {"created_at", "2026-03-06T00:00:00+01:00"}}}));
  TestRun run(api);
  commands::runBillingLedger(run.ctx, "bob", 7);
  EXPECT_EQ(api.last("GET", "/api/v1/admin/billing/bob/ledger").query, "days=7");
  // Only an amount above zero gets a plus; balances never do, so 1500 shows as €15.00. A minus
  // goes after the euro sign, and -150.4 cents shows as €-1.50. Midnight at +01:00 becomes 23:00
  // the day before. Rows keep the order of the answer, and the last column is padded too, so the
  // trailing spaces matter.
  EXPECT_EQ(run.out(),
            "TIME          TYPE           AMOUNT  BALANCE  DESCRIPTION  \n"
            "Mar 05 14:30  manual credit  +€5.00  €15.00   gift         \n"
            "Jan 01 00:00  ai usage       €-1.50  €13.50                \n"
            "Mar 05 23:00  x              €0.00   €-0.05                \n"
            "\n3 entries shown\n");
  TestRun json(api, Format::JSON);
  commands::runBillingLedger(json.ctx, "bob", 30);
  EXPECT_TRUE(adminJqParses(json.out()));
  EXPECT_THAT(json.out(), StartsWith("[\n  {\n    \"id\": \"1\",\n    \"amount_cents\": 500,\n"));
  api.on("GET", "/api/v1/admin/billing/bob/ledger", 200, "[]");
  // An empty ledger prints the same sentence in both formats, so a JSON caller gets plain text
  // here and not an empty array.
  for (auto format : {Format::Table, Format::JSON}) {
    TestRun empty(api, format);
    commands::runBillingLedger(empty.ctx, "bob", 30);
    EXPECT_EQ(empty.out(), "No ledger entries found.\n");
  }
}

TEST_F(BillingViews, CostsByModel) {
  api.on("GET", "/api/v1/admin/billing/bob/costs", 200,
         nlohmann::json{{"total_cost_usd", 1.23456}, {"total_requests", 42}, {"period_days", 14},
                        {"by_model", {{{"model", "m-large"}, {"cost_usd", 1.2}, {"requests", 40}},
                                      {{"model", "m-small"}, {"cost_usd", 0.03456}, {"requests", 2}}}}});
  TestRun run(api);
  commands::runBillingCosts(run.ctx, "bob", 14);
  EXPECT_EQ(api.last("GET", "/api/v1/admin/billing/bob/costs").query, "days=14");
  // Dollar costs keep four decimals, since a model's share can be below a cent: 1.23456 shows as
  // 1.2346 and 0.03456 as 0.0346.
  EXPECT_EQ(run.out(),
            "Total AI spend: $1.2346 (42 requests, last 14 days)\n\nBy model:\n"
            "MODEL    COST (USD)  REQUESTS  \n"
            "m-large  $1.2000     40        \n"
            "m-small  $0.0346     2         \n");
  api.on("GET", "/api/v1/admin/billing/bob/costs", 200, R"({"total_cost_usd":0,"by_model":[]})");
  TestRun empty(api);
  commands::runBillingCosts(empty.ctx, "bob", 30);
  // The day count comes from the answer, not from the argument: 30 was asked for, but the answer
  // has no period_days and 0 is printed. With no models the heading and table are left out, while
  // the blank line after the total stays.
  EXPECT_EQ(empty.out(), "Total AI spend: $0.0000 (0 requests, last 0 days)\n\n");
  TestRun json(api, Format::JSON);
  commands::runBillingCosts(json.ctx, "bob", 30);
  EXPECT_EQ(json.out(), "{\n  \"total_cost_usd\": 0,\n  \"total_requests\": 0,\n  \"period_days\": 0,\n  \"by_model\": []\n}\n");
}

// Sets up what the write commands share: a fixed credit answer and a user list holding only bob,
// which extend-trial needs to turn a name into an id.
class BillingWrites : public AdminRunBench {
 protected:
  BillingWrites() {
    api.on("POST", "/api/v1/admin/billing/bob/credit", 200,
           R"({"credited":500,"new_balance_cents":1750,"new_balance_eur":17.5})");
    api.on("GET", "/api/v1/admin/users?per_page=25", 200,
           nlohmann::json{{"users", {{{"id", kBillUser}, {"username", "bob"}}}}});
  }
};

TEST_F(BillingWrites, CreditSendsCentsAndReason) {
  TestRun run(api);
  commands::runBillingCredit(run.ctx, "bob", "5", "Manual credit");
  // The typed euros leave as whole cents, "5" as 500, and the comparison covers the complete body,
  // so an additional field would fail the test.
  EXPECT_EQ(api.last("POST", "/api/v1/admin/billing/bob/credit").json(),
            (nlohmann::json{{"amount_cents", 500}, {"reason", "Manual credit"}}));
  // The name comes from the argument, as the credit answer holds amounts only.
  EXPECT_EQ(run.out(), "Credited €5.00 to bob. New balance: €17.50\n");
  TestRun json(api, Format::JSON);
  commands::runBillingCredit(json.ctx, "bob", "5", "");
  EXPECT_EQ(json.out(), "{\n  \"credited\": 500,\n  \"new_balance_cents\": 1750,\n  \"new_balance_eur\": 17.5\n}\n");
}

// Runs both gated commands through each decision. An approved run must post twice and print the
// result; a denied or expired one must stop after the first post.
TEST_F(BillingWrites, SetAndExtendTrialPassTheApprovalGate) {
  struct Case {
    const char* name;
    std::string path;
    nlohmann::json answer;
    std::function<void(const commands::RunContext&)> run;
    nlohmann::json body;
    std::string out;
    std::string failure;
  };
  // For set, 12.345 euros is sent as 1235 cents. For extend-trial, "BOB" finds bob whatever the
  // case, the path takes his id, and a null old date prints as none.
  const Case cases[] = {
      {"set", "/api/v1/admin/billing/bob/set_balance",
       {{"old_balance_cents", 250}, {"new_balance_cents", 1235}, {"new_balance_eur", 12.35}},
       [](const commands::RunContext& ctx) { commands::runBillingSet(ctx, "bob", "12.345", "why"); },
       {{"reason", "why"}, {"target_cents", 1235}},
       "Balance updated for bob: €2.50 → €12.35\n", "failed to set balance: "},
      {"extend-trial", std::string("/api/v1/admin/billing/") + kBillUser + "/extend_trial",
       {{"username", "bob"}, {"old_free_access_until", nullptr}, {"new_free_access_until", "2026-03-12T10:00:00Z"},
        {"days_added", 7}},
       [](const commands::RunContext& ctx) { commands::runBillingExtendTrial(ctx, "BOB", "7"); },
       {{"days", 7}},
       "Trial extended for bob: none → Mar 12, 2026 (+7 days)\n", "failed to extend trial: "},
  };
  for (const auto& c : cases) {
    for (const char* decision : {"approved", "denied", "expired"}) {
      SCOPED_TRACE(std::string(c.name) + " " + decision);
      // Clears the requests of the previous round, so that the count below covers this decision
      // alone.
      api.clear();
      // The first post meets the approval challenge; the second, sent after approval, gets the
      // real answer.
      api.onSequence("POST", c.path, {adminApprovalChallenge(), bench::Reply::json(200, c.answer)});
      api.on("GET", "/api/v1/confirmations/c1", 200, nlohmann::json{{"status", decision}});
      TestRun run(api);
      Outcome o = outcomeOf([&] { c.run(run.ctx); });
      const auto sent = api.find("POST", c.path);
      // The decision is a C string, so it is wrapped in std::string to compare characters and not
      // pointers.
      if (std::string(decision) == "approved") {
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(run.out(), c.out);
        ASSERT_EQ(sent.size(), 2u);
        // The confirmation id may appear only on the repeated post, which must again carry the
        // complete body.
        EXPECT_FALSE(sent[0].hasHeader("X-Confirmation-Id"));
        EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
        EXPECT_EQ(sent[1].json(), c.body);
      } else {
        // A refused confirmation has its own exit code, 6, and leaves standard output empty, so
        // nothing suggests that the change took place.
        EXPECT_EQ(o.code, 6);
        EXPECT_EQ(o.text, c.failure + "confirmation " + decision);
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(run.out(), "");
      }
    }
  }
}

TEST_F(BillingWrites, ArgumentErrorsComeBeforeAnyRequest) {
  struct Case {
    std::function<void(const commands::RunContext&)> run;
    std::string error;
  };
  // The values sit at the edges of what is accepted: 0.004 rounds to zero cents, 7.5 is not whole,
  // and 2147483648 is one more than a 32-bit int can hold.
  const Case cases[] = {
      {[](const commands::RunContext& c) { commands::runBillingCredit(c, "bob", "0", ""); },
       "invalid amount: 0 (must be a positive number in EUR)"},
      {[](const commands::RunContext& c) { commands::runBillingCredit(c, "bob", "-5", ""); },
       "invalid amount: -5 (must be a positive number in EUR)"},
      {[](const commands::RunContext& c) { commands::runBillingCredit(c, "bob", "five", ""); },
       "invalid amount: five (must be a positive number in EUR)"},
      {[](const commands::RunContext& c) { commands::runBillingCredit(c, "bob", "0.004", ""); },
       "invalid amount: 0.004 (must be a positive number in EUR)"},
      {[](const commands::RunContext& c) { commands::runBillingSet(c, "bob", "-1", ""); },
       "invalid amount: -1 (must be a non-negative number in EUR)"},
      {[](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "7.5"); },
       "invalid days: 7.5 (must be a positive integer)"},
      {[](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "0"); },
       "invalid days: 0 (must be a positive integer)"},
      {[](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "-3"); },
       "invalid days: -3 (must be a positive integer)"},
      {[](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "week"); },
       "invalid days: week (must be a positive integer)"},
      {[](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "2147483648"); },
       "invalid days: 2147483648 (must be a positive integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    api.clear();
    TestRun run(api);
    Outcome o = outcomeOf([&] { c.run(run.ctx); });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.text, c.error);
    // This also rules out the user lookup: extend-trial has to check the days before it resolves
    // the name.
    EXPECT_TRUE(api.requests().empty());
  }
  // set accepts 0; extend-trial refuses a name that is not exact before any approval.
  api.on("POST", "/api/v1/admin/billing/bob/set_balance", 200, R"({"old_balance_cents":5})");
  TestRun zero(api);
  commands::runBillingSet(zero.ctx, "bob", "0", "r");
  EXPECT_EQ(api.last("POST", "/api/v1/admin/billing/bob/set_balance").json().at("target_cents"), 0);
  api.clear();
  TestRun loose(api);
  // "bo" is the beginning of bob, the only listed user, yet a partial match must not pick an
  // account to change.
  Outcome o = outcomeOf([&] { commands::runBillingExtendTrial(loose.ctx, "bo", "7"); });
  EXPECT_THAT(o.text, StartsWith("no user named \"bo\""));
  // The star stands in for the id, so a post for whichever user would be counted.
  EXPECT_EQ(api.count("POST", "/api/v1/admin/billing/*/extend_trial"), 0u);
  EXPECT_EQ(loose.err(), "");
}

// Six wrappers meet five statuses each, 30 runs in all, to show that adding a prefix to the error
// text does not lose the exit code.
TEST_F(BillingWrites, ExitCodesThroughEveryWrapper) {
  struct Case {
    const char* method;
    std::string path;
    std::function<void(const commands::RunContext&)> run;
    std::string prefix;
  };
  // In the extend-trial row the user list still answers normally, so the failing status hits the
  // post itself and the prefix is that of the command.
  const Case cases[] = {
      {"GET", "/api/v1/admin/billing/bob", [](const commands::RunContext& c) { commands::runBillingShow(c, "bob"); },
       "failed to get billing summary: "},
      {"GET", "/api/v1/admin/billing/bob/ledger",
       [](const commands::RunContext& c) { commands::runBillingLedger(c, "bob", 30); }, "failed to get billing ledger: "},
      {"POST", "/api/v1/admin/billing/bob/credit",
       [](const commands::RunContext& c) { commands::runBillingCredit(c, "bob", "1", ""); }, "failed to credit billing: "},
      {"POST", "/api/v1/admin/billing/bob/set_balance",
       [](const commands::RunContext& c) { commands::runBillingSet(c, "bob", "1", ""); }, "failed to set balance: "},
      {"GET", "/api/v1/admin/billing/bob/costs",
       [](const commands::RunContext& c) { commands::runBillingCosts(c, "bob", 30); }, "failed to get billing costs: "},
      {"POST", std::string("/api/v1/admin/billing/") + kBillUser + "/extend_trial",
       [](const commands::RunContext& c) { commands::runBillingExtendTrial(c, "bob", "3"); }, "failed to extend trial: "},
  };
  // Pairs of HTTP status and exit code: 401 and 403 share 2, 404 gives 3, 422 gives 4, and 500
  // falls to the general code 1.
  const std::pair<int, int> statuses[] = {{401, 2}, {403, 2}, {404, 3}, {422, 4}, {500, 1}};
  for (const auto& c : cases) {
    for (const auto& [status, code] : statuses) {
      SCOPED_TRACE(c.path + " " + std::to_string(status));
      // Sets the answer anew for each status, so the same path fails differently on every pass.
      api.on(c.method, c.path, status, R"({"error":"nope"})");
      TestRun run(api);
      Outcome o = outcomeOf([&] { c.run(run.ctx); });
      EXPECT_EQ(o.code, code);
      EXPECT_THAT(o.text, StartsWith(c.prefix));
    }
  }
}

}  // namespace
}  // namespace vandu::admintest
