// Fleet analytics and brand assets: the built queries of the reports, the decoded answers and the
// texts of decoding failures.
#include "api/analytics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/brand.hpp"
#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;
using sent::errorOf;
using ::testing::HasSubstr;

// Each test gets its own server and client, so routes registered in one test do not reach the
// next. The declaration order matters: client is initialised from api.url(), so api has to be
// constructed first, and it is destroyed only after the client is gone.
class AnalyticsTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(AnalyticsTest, EveryOperationSendsItsRequest) {
  const std::string costs = "/api/v1/admin/ai_requests/costs";
  const std::string budget = "/api/v1/admin/budget_analytics";
  // A row holds a label, the call, the method, the path and the query, then optionally a body and
  // the answer to give. Dates replace the day count only as a pair: with both set the query has
  // from and to and no days, while a single date is dropped and days=7 is sent. An empty period
  // still goes out as "period=", but an empty instance id or user state is left out. The request
  // lists answer "[]" because ListAiRequests decodes an array and rejects an object.
  const std::vector<Case> cases = {
      {"costs by days", [](Client& c) { GetAiCosts(c, 30, "day", "", "", ""); }, "GET", costs,
       "days=30&period=day"},
      {"costs by dates",
       [](Client& c) { GetAiCosts(c, 30, "week", "", "2026-01-01", "2026-01-31"); }, "GET", costs,
       "from=2026-01-01&to=2026-01-31&period=week"},
      {"costs with only a start date",
       [](Client& c) { GetAiCosts(c, 7, "day", "", "2026-01-01", ""); }, "GET", costs,
       "days=7&period=day"},
      {"costs with only an end date",
       [](Client& c) { GetAiCosts(c, 7, "day", "", "", "2026-01-31"); }, "GET", costs,
       "days=7&period=day"},
      {"costs empty period", [](Client& c) { GetAiCosts(c, 30, "", "", "", ""); }, "GET", costs,
       "days=30&period="},
      {"costs of an instance", [](Client& c) { GetAiCosts(c, 1, "hour", "i 1/2", "", ""); }, "GET",
       costs, "days=1&period=hour&instance_id=i+1%2F2"},
      {"requests", [](Client& c) { ListAiRequests(c, ""); }, "GET", "/api/v1/admin/ai_requests",
       "per_page=50", {}, "[]"},
      {"requests of an instance", [](Client& c) { ListAiRequests(c, "a&b=c"); }, "GET",
       "/api/v1/admin/ai_requests", "per_page=50&instance_id=a%26b%3Dc", {}, "[]"},
      {"budget by days", [](Client& c) { GetBudgetAnalytics(c, 30, "", "", ""); }, "GET", budget,
       "days=30"},
      {"budget by dates and state",
       [](Client& c) { GetBudgetAnalytics(c, 30, "paying", "2026-01-01", "2026-01-31"); }, "GET",
       budget, "from=2026-01-01&to=2026-01-31&user_state=paying"},
      {"budget one date", [](Client& c) { GetBudgetAnalytics(c, 3, "trial", "", "2026-01-31"); },
       "GET", budget, "days=3&user_state=trial"},
      {"daily", [](Client& c) { GetDailyMetrics(c); }, "GET", "/api/v1/admin/daily_metrics"},
      {"engagement", [](Client& c) { GetEngagementMetrics(c); }, "GET",
       "/api/v1/admin/engagement_metrics"},
      {"brand", [](Client& c) { GetBrandAssets(c); }, "GET", "/api/v1/brand_assets"},
  };
  // All rows share one server and one client, so a row must not depend on what an earlier one left
  // behind.
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(AnalyticsTest, CostsAndRequestsDecode) {
  api.on("GET", "/api/v1/admin/ai_requests/costs", 200,
         R"({"summary":{"total_cost_usd":12.34,"total_requests":100,"total_tokens":50000,)"
         R"("period_days":30},"by_period":[{"period":"2026-05-20","cost_usd":1.5,"requests":10,)"
         R"("tokens":4000}],"by_instance":[{"instance_id":"i-1","instance_name":"box",)"
         R"("cost_usd":12.34,"requests":100,"tokens":50000}],"by_model":[]})");
  // The arguments after the client only shape the query; the route above is registered by method
  // and path, so these tests can pass plain defaults.
  AiCostsResponse costs = GetAiCosts(client, 30, "day", "", "", "");
  EXPECT_DOUBLE_EQ(costs.Summary.TotalCostUSD, 12.34);
  // The lists are optional, and reading through an empty one is undefined behaviour. ASSERT ends
  // the test here, where EXPECT would carry on into the dereference below.
  ASSERT_TRUE(costs.ByInstance);
  EXPECT_EQ((*costs.ByInstance)[0].InstanceName, "box");
  ASSERT_TRUE(costs.ByModel);
  // "by_model":[] has to arrive as a list that is present and empty, which is a different state
  // from a list that is null or missing.
  EXPECT_TRUE(costs.ByModel->empty());

  // The keys stand in the order in which the entry is printed, and there are no spaces, because
  // the same string serves as the answer and as the expected output at the end of the test.
  const std::string entry =
      R"({"id":"r-1","instance_id":"i-1","instance_name":"box","user_id":"u-1","username":"ann",)"
      R"("virtual_model":"smart","model_requested":"smart","model_used":"claude-x",)"
      R"("status_code":502,"prompt_tokens":null,"completion_tokens":null,"total_tokens":0,)"
      R"("cost_usd":null,"latency_ms":30001,"error_details":"upstream timeout",)"
      R"("message_count":null,"created_at":"2026-05-20T10:00:00Z"})";
  api.on("GET", "/api/v1/admin/ai_requests", 200, "[" + entry + "]");
  auto reqs = ListAiRequests(client, "");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].PromptTokens.has_value());
  // Zero and null must stay apart: total_tokens 0 gives an optional holding 0, while prompt_tokens
  // null gives an empty one. Comparing with a full optional checks both presence and value.
  EXPECT_EQ(reqs[0].TotalTokens, std::optional<std::int64_t>(0));
  EXPECT_EQ(reqs[0].ErrorDetails, std::optional<std::string>("upstream timeout"));
  // This round trip covers the fields not checked one by one. The null cost, token counts and
  // message count must print as null again, neither left out nor turned into 0.
  EXPECT_EQ(base::toJSONText(reqs[0]), entry);
}

TEST_F(AnalyticsTest, DailyDigestKeepsFreeFormItemsAndNullMaximums) {
  // The four revenue groups cover the forms a list can take: filled, empty, null and with no items
  // key at all. The two servers do the same for max, once null and once 20.
  api.on("GET", "/api/v1/admin/daily_metrics", 200,
         R"({"generated_at":"2026-05-20T06:00:00Z","period_hours":24,)"
         R"("fleet":{"total_running":40,"active_users_today":12,"user_states":{"paying":30,"trial":10}},)"
         R"("revenue":{"new_subscriptions":{"count":1,"items":[{"username":"ann","plan":"pro","eur":29.0}]},)"
         R"("cancellations":{"count":0,"items":[]},"top_ups":{"count":2,"total_eur":15.5,"items":null},)"
         R"("voucher_redemptions":{"count":0}},)"
         R"("ai_budget":{"total_spend_eur":20.5,"total_requests":900,"total_tokens":1000000,)"
         R"("active_users":12,"spend_per_active_user":1.7,"by_user_state":[{"state":"paying",)"
         R"("user_count":30,"total_spend_eur":18}],"top_consumers":[{"username":"ann",)"
         R"("total_spend_eur":5,"paid_spend_eur":5,"requests":200}]},)"
         R"("servers":[{"name":"hel1-1","running":20,"max":null,"full":false},)"
         R"({"name":"hel1-2","running":20,"max":20,"full":true}]})");
  DailyMetricsResponse d = GetDailyMetrics(client);
  ASSERT_TRUE(d.Fleet.UserStates);
  EXPECT_EQ(d.Fleet.UserStates->at("trial"), 10);
  ASSERT_TRUE(d.Revenue.NewSubscriptions.Items);
  // Items are free-form JSON objects, so their fields are read by key and not through a struct
  // member.
  EXPECT_EQ((*d.Revenue.NewSubscriptions.Items)[0]["plan"], "pro");
  // A null list does not spoil its neighbours: top_ups has "items":null, yet its total of 15.5 is
  // still decoded.
  EXPECT_FALSE(d.Revenue.TopUps.Items.has_value());
  EXPECT_DOUBLE_EQ(d.Revenue.TopUps.TotalEUR, 15.5);
  ASSERT_TRUE(d.Servers);
  // A null maximum must remain distinguishable from a maximum of 0, so it decodes to an empty
  // optional.
  EXPECT_FALSE((*d.Servers)[0].Max.has_value());
  EXPECT_EQ((*d.Servers)[1].Max, std::optional<std::int64_t>(20));
  // Free-form items print with sorted keys and Go's number form; missing lists print as null.
  const std::string printed = base::toJSONText(d.Revenue);
  EXPECT_THAT(printed, HasSubstr(R"("items":[{"eur":29,"plan":"pro","username":"ann"}])"));
  // The answer had no items key for voucher_redemptions, so a missing list and a null one print
  // alike.
  EXPECT_THAT(printed, HasSubstr(R"("voucher_redemptions":{"count":0,"items":null})"));
}

TEST_F(AnalyticsTest, EngagementMetricsDecodeNullRetentionWeeks) {
  // The retention list mixes a whole number, a fraction and a null. Its elements are therefore
  // optional doubles, and the null keeps its place, so the list still has three entries.
  api.on("GET", "/api/v1/admin/engagement_metrics", 200,
         R"({"generated_at":"g","cached_at":"c","cohort_retention":{"definition":"d","weeks":3,)"
         R"("timezone":"Europe/Berlin","cohorts":[{"signup_week":"2026-W18","size":10,)"
         R"("retention_pct":[100,40.5,null]}]},"stickiness":{"dau":5,"wau":12,"mau":30,)"
         R"("dau_mau_ratio":0.1667,"window":{"dau_days":1,"wau_days":7,"mau_days":30,"series_days":14},)"
         R"("series":[{"date":"2026-05-20","active_users":5}]},"value_funnel":{"definition":"f",)"
         R"("cohort_window":{"from":"a","to":"b","size":50},"steps":[{"step":"signup","count":50,)"
         R"("rate_pct":100}]},"dormant_subscribers":{"definition":"x","threshold_days":14,)"
         R"("paying":{"count":1,"mrr_at_risk_eur":29,"users":[{"id":"u-1","username":"ann",)"
         R"("last_active_at":null,"days_inactive":null,"mrr_eur":29}]},"voucher":{"count":0,"users":[]},)"
         R"("grandfathered":{"count":0}}})");
  EngagementMetricsResponse e = GetEngagementMetrics(client);
  ASSERT_TRUE(e.CohortRetention.Cohorts);
  // A reference into e, not a copy; it is valid only as long as e lives and its cohort list is not
  // changed.
  const auto& pct = (*e.CohortRetention.Cohorts)[0].RetentionPct;
  ASSERT_TRUE(pct);
  // The size is asserted before positions 1 and 2 are read, since indexing past the end would be
  // undefined.
  ASSERT_EQ(pct->size(), 3u);
  EXPECT_EQ((*pct)[1], std::optional<double>(40.5));
  EXPECT_FALSE((*pct)[2].has_value());
  EXPECT_EQ(e.Stickiness.Window.SeriesDays, 14);
  EXPECT_DOUBLE_EQ(e.Stickiness.DAUMAURatio, 0.1667);
  EXPECT_EQ(e.ValueFunnel.CohortWindow.Size, 50);
  ASSERT_TRUE(e.DormantSubscribers.Paying.Users);
  const auto& dormant = (*e.DormantSubscribers.Paying.Users)[0];
  // A user with no recorded activity has null for both the date and the day count, and neither may
  // turn into an empty text or 0.
  EXPECT_FALSE(dormant.LastActiveAt.has_value());
  EXPECT_FALSE(dormant.DaysInactive.has_value());
  EXPECT_EQ(e.DormantSubscribers.Paying.MRRAtRiskEUR, 29);
  // Printing gives back 100 without a decimal point, 40.5 as it was and the null in third place.
  EXPECT_EQ(base::toJSONText((*e.CohortRetention.Cohorts)[0]),
            R"({"signup_week":"2026-W18","size":10,"retention_pct":[100,40.5,null]})");
}

TEST_F(AnalyticsTest, BrandAssetsDecode) {
  // The colour groups again set a filled, an empty and a null list side by side.
  api.on("GET", "/api/v1/brand_assets", 200,
         R"({"brand_page_url":"https://example.com/brand","download_all_url":"https://example.com/b.zip",)"
         R"("logos":[{"label":"Mark","file":"mark.svg","format":"svg","variant":"dark","url":"u"}],)"
         R"("colors":{"primary":[{"name":"Ink","hex":"#111111","role":"text"}],"accents":[],"neutrals":null},)"
         R"("fonts":[{"name":"Sans","css_class":"font-sans","role":"body","weights":["400","700"],"css":"c"}],)"
         R"("animations":{"states":["idle","thinking"],"aliases":{"busy":"thinking"},"total":2}})");
  BrandAssetsResponse b = GetBrandAssets(client);
  ASSERT_TRUE(b.Logos);
  EXPECT_EQ(base::toJSONText((*b.Logos)[0]),
            R"({"label":"Mark","file":"mark.svg","format":"svg","variant":"dark","url":"u"})");
  ASSERT_TRUE(b.Colors.Primary);
  EXPECT_EQ((*b.Colors.Primary)[0].Hex, "#111111");
  EXPECT_FALSE(b.Colors.Neutrals.has_value());
  ASSERT_TRUE(b.Animations.Aliases);
  // Aliases decode to a map from alias to state name. at() throws on a missing key, so a lost
  // entry fails the test and is not silently created.
  EXPECT_EQ(b.Animations.Aliases->at("busy"), "thinking");
  EXPECT_EQ(b.Animations.Total, 2);
}

TEST_F(AnalyticsTest, AnswersThatDoNotDecodeNameTheOperation) {
  // One failing answer: the call to make, the path it asks for, the body returned with status 200
  // and the full error text expected.
  struct Bad {
    std::function<void(Client&)> call;
    std::string path;
    std::string answer;
    std::string want;
  };
  // The first body is valid JSON of the wrong shape, the others are cut off after the opening
  // brace. Five operations put "parse" and their own name before the decoder's text;
  // GetBrandAssets passes that text on without a prefix.
  const std::vector<Bad> cases = {
      {[](Client& c) { ListAiRequests(c, ""); }, "/api/v1/admin/ai_requests", R"({"requests":[]})",
       "parse ai requests: json: cannot unmarshal object into value of type []AiRequestEntry"},
      {[](Client& c) { GetAiCosts(c, 1, "", "", "", ""); }, "/api/v1/admin/ai_requests/costs", "{",
       "parse ai costs: unexpected end of JSON input"},
      {[](Client& c) { GetBudgetAnalytics(c, 1, "", "", ""); }, "/api/v1/admin/budget_analytics",
       "{", "parse budget analytics: unexpected end of JSON input"},
      {[](Client& c) { GetDailyMetrics(c); }, "/api/v1/admin/daily_metrics", "{",
       "parse daily metrics: unexpected end of JSON input"},
      {[](Client& c) { GetEngagementMetrics(c); }, "/api/v1/admin/engagement_metrics", "{",
       "parse engagement metrics: unexpected end of JSON input"},
      {[](Client& c) { GetBrandAssets(c); }, "/api/v1/brand_assets", "{",
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Old routes are removed first, so a call can be answered only by the route of its own row.
    // The path is added to the failure message to show which row broke.
    api.clearRoutes();
    api.on("GET", c.path, 200, c.answer);
    EXPECT_EQ(errorOf([&] { c.call(client); }), c.want) << c.path;
  }
}

}  // namespace
}  // namespace vandu::api
