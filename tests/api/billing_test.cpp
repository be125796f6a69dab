// Billing accounts, payments, purchases, revenue and subscription events: the request every
// operation sends, the decoded answers and the texts of decoding failures.
#include "api/billing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;
using sent::errorOf;

// Each test starts with a server that has no routes from other tests. The client takes its address
// from api.url(), which is why api is declared, and so constructed, before it.
class BillingTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(BillingTest, EveryOperationSendsItsRequest) {
  const std::string bill = "/api/v1/admin/billing/ann";
  const std::vector<Case> cases = {
      {"summary", [](Client& c) { GetBillingSummary(c, "ann"); }, "GET", bill},
      {"summary of bob/credit", [](Client& c) { GetBillingSummary(c, "bob/credit"); }, "GET",
       "/api/v1/admin/billing/bob%2Fcredit"},
      {"summary of a?b", [](Client& c) { GetBillingSummary(c, "a?b"); }, "GET",
       "/api/v1/admin/billing/a%3Fb"},
      {"ledger", [](Client& c) { GetBillingLedger(c, "ann", 30); }, "GET", bill + "/ledger",
       "days=30", {}, "[]"},
      {"credit empty reason", [](Client& c) { CreditBilling(c, "ann", 500, ""); }, "POST",
       bill + "/credit", "", R"({"amount_cents":500,"reason":""})"},
      {"credit negative", [](Client& c) { CreditBilling(c, "ann", -250, "refund <dup>"); }, "POST",
       bill + "/credit", "", R"({"amount_cents":-250,"reason":"refund \u003cdup\u003e"})"},
      {"set balance", [](Client& c) { SetBillingBalance(c, "ann", 0, "reset"); }, "POST",
       bill + "/set_balance", "", R"({"reason":"reset","target_cents":0})"},
      {"extend trial", [](Client& c) { ExtendTrial(c, "ann", 7); }, "POST", bill + "/extend_trial",
       "", R"({"days":7})"},
      {"costs", [](Client& c) { GetBillingCosts(c, "ann", 14); }, "GET", bill + "/costs",
       "days=14"},
      {"payments", [](Client& c) { GetPayments(c, 24); }, "GET", "/api/v1/admin/payments",
       "hours=24"},
      {"purchases", [](Client& c) { GetPurchases(c, 168); }, "GET", "/api/v1/admin/purchases",
       "hours=168"},
      {"revenue history", [](Client& c) { GetRevenueHistory(c, 90); }, "GET",
       "/api/v1/admin/revenue_history", "days=90"},
      {"subscription events", [](Client& c) { GetSubscriptionEvents(c, 48); }, "GET",
       "/api/v1/admin/subscription_events", "hours=48"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(BillingTest, AccountAnswersDecode) {
  api.on("GET", "/api/v1/admin/billing/ann", 200,
         R"({"user_id":"u-1","username":"ann","ai_budget_cents":1250,"ai_budget_eur":12.5,)"
         R"("grandfathered":true,"active_subscription":true,"welcome_bonus_credited_at":null})");
  BillingSummary s = GetBillingSummary(client, "ann");
  // The same budget arrives in cents and in euros (1250 and 12.5); the cents field is an integer.
  EXPECT_EQ(s.AIBudgetCents, 1250);
  EXPECT_TRUE(s.ActiveSubscription);
  // A bonus that was not credited is null and must decode to an empty optional, not to an empty
  // date text.
  EXPECT_FALSE(s.WelcomeBonusCreditedAt.has_value());

  // Ledger amounts may carry a fraction.
  api.on("GET", "/api/v1/admin/billing/ann/ledger", 200,
         R"([{"id":"l-1","amount_cents":-12.75,"balance_after_cents":1237,"entry_type":"ai_usage",)"
         R"("description":"AI requests","created_at":"2026-05-20T10:00:00Z"},)"
         R"({"id":"l-2","amount_cents":1000,"balance_after_cents":2237,"entry_type":"top_up"}])");
  auto ledger = GetBillingLedger(client, "ann", 7);
  // The size has to hold before both entries are indexed below, so a short list ends the test
  // here.
  ASSERT_EQ(ledger.size(), 2u);
  // Amounts are floating point while balances are integers. The second entry fits the first: 1237
  // plus 1000 gives 2237. It has no description or date, and missing keys are accepted.
  EXPECT_DOUBLE_EQ(ledger[0].AmountCents, -12.75);
  EXPECT_EQ(ledger[1].BalanceAfterCents, 2237);

  api.on("POST", "/api/v1/admin/billing/ann/extend_trial", 200,
         R"({"username":"ann","old_free_access_until":null,)"
         R"("new_free_access_until":"2026-06-01T00:00:00Z","days_added":7})");
  ExtendTrialResponse t = ExtendTrial(client, "ann", 7);
  // The user had no free access before, so the old date is null. Printing must keep that key with
  // null, as the comparison below shows.
  EXPECT_FALSE(t.OldFreeAccessUntil.has_value());
  EXPECT_EQ(t.DaysAdded, 7);
  EXPECT_EQ(base::toJSONText(t),
            R"({"username":"ann","old_free_access_until":null,)"
            R"("new_free_access_until":"2026-06-01T00:00:00Z","days_added":7})");

  api.on("GET", "/api/v1/admin/billing/ann/costs", 200,
         R"({"total_cost_usd":3.5,"total_requests":40,"period_days":30,)"
         R"("by_model":[{"model":"claude","cost_usd":3.5,"requests":40}]})");
  BillingCostsResponse costs = GetBillingCosts(client, "ann", 30);
  // Guards the dereference on the next line, which would be undefined if the list were missing.
  ASSERT_TRUE(costs.ByModel);
  EXPECT_EQ((*costs.ByModel)[0].Model, "claude");
}

TEST_F(BillingTest, MoneyAnswersDecodeAndPrintWithTheirOmitRules) {
  // The two payments differ on purpose: the first has each field filled, the second has only an
  // id, a kind and a null subscription_id, which brings out the defaults when it is printed.
  api.on("GET", "/api/v1/admin/payments", 200,
         R"({"payments":[{"id":"p-1","created_at":"2026-05-20","username":"ann","amount_cents":2900,)"
         R"("amount_eur":29,"currency":"eur","kind":"subscription","stripe_charge_id":"ch_1",)"
         R"("subscription_id":"sub_1"},{"id":"p-2","kind":"top_up","subscription_id":null}],)"
         R"("since":"2026-05-19T10:00:00Z","hours":24})");
  PaymentsResponse p = GetPayments(client, 24);
  ASSERT_TRUE(p.Payments);
  ASSERT_EQ(p.Payments->size(), 2u);
  // Comparing with a full optional checks that the id is present and that it has the right value.
  EXPECT_EQ((*p.Payments)[0].SubscriptionID, std::optional<std::string>("sub_1"));
  // Fields missing from the answer print as "" or 0, but subscription_id is left out altogether
  // when it is null. The two rules differ within one record, so a change to one field's rule shows
  // up here.
  EXPECT_EQ(base::toJSONText((*p.Payments)[1]),
            R"({"id":"p-2","created_at":"","username":"","amount_cents":0,"amount_eur":0,)"
            R"("currency":"","kind":"top_up","stripe_charge_id":""})");

  // Every event field after the user name is left out when empty.
  api.on("GET", "/api/v1/admin/subscription_events", 200,
         R"({"events":[{"event_id":"e-1","type":"voucher_redemption","occurred_at":"2026-05-20",)"
         R"("username":"ann","voucher_code":"WELCOME","budget_cents":500,"budget_eur":5,)"
         R"("duration_days":14,"grandfathered":false,"smoke_test":false}],"since":"x","hours":24})");
  SubscriptionEventsResponse ev = GetSubscriptionEvents(client, 24);
  ASSERT_TRUE(ev.Events);
  // grandfathered and smoke_test came in as false and are gone from the print, since false counts
  // as empty for these fields. Someone reading the output cannot tell false from missing.
  EXPECT_EQ(base::toJSONText((*ev.Events)[0]),
            R"({"event_id":"e-1","type":"voucher_redemption","occurred_at":"2026-05-20",)"
            R"("username":"ann","voucher_code":"WELCOME","budget_cents":500,"budget_eur":5,)"
            R"("duration_days":14})");

  // A missing list prints as null, as the service's own encoder would.
  api.on("GET", "/api/v1/admin/purchases", 200, R"({"since":"x","hours":1})");
  EXPECT_EQ(base::toJSONText(GetPurchases(client, 1)), R"({"purchases":null,"since":"x","hours":1})");

  api.on("GET", "/api/v1/admin/revenue_history", 200,
         R"({"by_period":[{"period":"2026-05-20","subscription_revenue_cents":2900,)"
         R"("subscription_revenue_eur":29,"topup_revenue_cents":1000,"topup_revenue_eur":10,)"
         R"("refunded_cents":0,"refunded_eur":0}],"summary":{"total_subscription_revenue_eur":29,)"
         R"("total_topup_revenue_eur":10,"total_refunded_eur":0,"total_revenue_eur":39},)"
         R"("amounts_are_net":true,"subscription_vat_rate_assumed":0.19,"days":1,"since":"x"})");
  RevenueHistoryResponse r = GetRevenueHistory(client, 1);
  // The total is a field of its own in the answer, and it fits the other figures: 29 from
  // subscriptions plus 10 from top-ups minus 0 refunded is 39.
  EXPECT_DOUBLE_EQ(r.Summary.TotalRevenueEUR, 39);
  EXPECT_DOUBLE_EQ(r.SubscriptionVATRateAssumed, 0.19);
  ASSERT_TRUE(r.ByPeriod);
  // Revenue per period is kept in cents as well, so 1000 here matches the 10 euros of top-ups in
  // the summary.
  EXPECT_EQ((*r.ByPeriod)[0].TopupRevenueCents, 1000);
}

TEST_F(BillingTest, AnswersThatDoNotDecodeNameTheOperation) {
  // One answer that must be refused. Unlike a table of plain reads, it needs the method too,
  // because crediting, setting a balance and extending a trial are POST requests.
  struct Bad {
    std::function<void(Client&)> call;
    std::string method;
    std::string path;
    std::string answer;
    std::string want;
  };
  // The rows cover four kinds of bad answer: the wrong type at the top, the wrong type in one
  // field, text that is not JSON, and an empty body. The string "12" is refused for
  // ai_budget_cents and not converted to a number. Each text starts with the name of its
  // operation, which tells the user what failed when the decoder's own words are the same.
  const std::vector<Bad> cases = {
      {[](Client& c) { GetBillingLedger(c, "ann", 7); }, "GET", "/api/v1/admin/billing/ann/ledger",
       R"({"entries":[]})",
       "parse billing ledger: json: cannot unmarshal object into value of type "
       "[]BillingLedgerEntry"},
      {[](Client& c) { GetBillingSummary(c, "ann"); }, "GET", "/api/v1/admin/billing/ann",
       R"({"ai_budget_cents":"12"})",
       "parse billing summary: json: cannot unmarshal string into field "
       "BillingSummary.ai_budget_cents of type int64"},
      {[](Client& c) { CreditBilling(c, "ann", 1, ""); }, "POST",
       "/api/v1/admin/billing/ann/credit", "oops",
       "parse billing credit: invalid character 'o' looking for beginning of value"},
      {[](Client& c) { SetBillingBalance(c, "ann", 1, ""); }, "POST",
       "/api/v1/admin/billing/ann/set_balance", "", "parse set balance: unexpected end of JSON input"},
      {[](Client& c) { ExtendTrial(c, "ann", 1); }, "POST", "/api/v1/admin/billing/ann/extend_trial",
       "[]", "parse extend trial: json: cannot unmarshal array into value of type ExtendTrialResponse"},
      {[](Client& c) { GetBillingCosts(c, "ann", 1); }, "GET", "/api/v1/admin/billing/ann/costs", "",
       "parse billing costs: unexpected end of JSON input"},
      {[](Client& c) { GetPayments(c, 1); }, "GET", "/api/v1/admin/payments", "",
       "parse payments: unexpected end of JSON input"},
      {[](Client& c) { GetPurchases(c, 1); }, "GET", "/api/v1/admin/purchases", "",
       "parse purchases: unexpected end of JSON input"},
      {[](Client& c) { GetRevenueHistory(c, 1); }, "GET", "/api/v1/admin/revenue_history", "",
       "parse revenue history: unexpected end of JSON input"},
      {[](Client& c) { GetSubscriptionEvents(c, 1); }, "GET", "/api/v1/admin/subscription_events",
       "", "parse subscription events: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Clearing first leaves the row's own route as the only one, so an answer from an earlier row
    // cannot satisfy a call that goes to the wrong path.
    api.clearRoutes();
    api.on(c.method, c.path, 200, c.answer);
    EXPECT_EQ(errorOf([&] { c.call(client); }), c.want) << c.path;
  }
}

}  // namespace
}  // namespace vandu::api
