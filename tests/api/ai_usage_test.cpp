// The caller's own AI usage: the form queries of the filters, the decoded answers, the texts of
// decoding failures, and the own-or-fleet rule IsMeScope.
#include "api/ai_usage.hpp"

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

// The client is built from the server's address, so api has to stay declared above it.
class AiUsageTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(AiUsageTest, EveryOperationSendsItsRequest) {
  const std::string costs = "/api/v1/me/ai_requests/costs";
  const std::string list = "/api/v1/me/ai_requests";
  // The expected queries are sorted by key, whatever the order of the filter fields. A list
  // repeats its key once per value and keeps the caller's order, which the row with "b" before "a"
  // shows. Zero for days, page or per_page means not set and sends nothing.
  const std::vector<Case> cases = {
      {"usage without filters", [](Client& c) { GetMeAiUsage(c, {}); }, "GET", costs},
      {"usage with every filter",
       [](Client& c) {
         // Designated initialisers must follow the declaration order of the struct, so these
         // fields cannot be rearranged to match the query. "fast & cheap" checks the form
         // encoding: the space becomes "+" and the ampersand %26, without which it would start a
         // new parameter.
         GetMeAiUsage(c, {.Period = "day", .From = "2026-05-01", .To = "2026-05-31", .Days = 30,
                          .Date = "2026-05-20", .VirtualModels = {"smart", "fast & cheap"},
                          .InstanceID = "i-1"});
       },
       "GET", costs,
       "date=2026-05-20&days=30&from=2026-05-01&instance_id=i-1&period=day&to=2026-05-31&"
       "virtual_model=smart&virtual_model=fast+%26+cheap"},
      {"usage days 0 left out", [](Client& c) { GetMeAiUsage(c, {.Days = 0, .VirtualModels = {"b", "a"}}); },
       "GET", costs, "virtual_model=b&virtual_model=a"},
      {"requests without filters", [](Client& c) { ListMeAiRequests(c, {.Page = 0, .PerPage = 0}); },
       "GET", list},
      {"requests with every filter",
       [](Client& c) {
         // The dates "a" and "b" show that the client passes them on without checking their form.
         ListMeAiRequests(c, {.From = "a", .To = "b", .VirtualModels = {"smart"},
                              .InstanceID = "i 1", .Status = "error", .Page = 2, .PerPage = 50});
       },
       "GET", list,
       "from=a&instance_id=i+1&page=2&per_page=50&status=error&to=b&virtual_model=smart"},
      {"budget", [](Client& c) { GetMeBudget(c); }, "GET", "/api/v1/me/budget"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(AiUsageTest, AnswersDecode) {
  api.on("GET", "/api/v1/me/ai_requests/costs", 200,
         R"({"period":"day","from":"2026-05-19","to":"2026-05-20","buckets":[{"starts_at":"s",)"
         R"("label":"May 19","total_cents":12.5,"n_reqs":3,"segments":[{"virtual_model":"smart",)"
         R"("cents":12.5,"n_reqs":3}]}],"totals":{"total_cents":12.5,"n_reqs":3,)"
         R"("by_virtual_model":[{"virtual_model":"smart","cents":12.5,"n_reqs":3}],)"
         R"("cache_savings":{"cache_read_tokens":9000,"estimated_savings_cents":4}}})");
  MeAiCostsResponse usage = GetMeAiUsage(client, {});
  // Buckets and Segments may be absent, so both are asserted before they are dereferenced; an
  // EXPECT would carry on into the missing value.
  ASSERT_TRUE(usage.Buckets);
  ASSERT_TRUE((*usage.Buckets)[0].Segments);
  EXPECT_DOUBLE_EQ((*(*usage.Buckets)[0].Segments)[0].Cents, 12.5);
  EXPECT_EQ(usage.Totals.CacheSavings.CacheReadTokens, 9000);

  // Mixes numbers, a zero and nulls so that the checks below can tell "reported as 0" from "not
  // reported".
  const std::string entry =
      R"({"id":"r-1","created_at":"2026-05-20T10:00:00Z","instance_id":"i-1",)"
      R"("virtual_model":"smart","prompt_tokens":1200,"completion_tokens":null,)"
      R"("total_tokens":1200,"cache_read_tokens":0,"cache_creation_tokens":null,)"
      R"("cost_cents":0.42,"latency_ms":null,"time_to_first_byte_ms":350,"status_code":200})";
  api.on("GET", "/api/v1/me/ai_requests", 200, R"({"ai_requests":[)" + entry + "]}");
  auto reqs = ListMeAiRequests(client, {});
  // Must stop the test on a wrong size, since the next lines index the first element.
  ASSERT_EQ(reqs.size(), 1u);
  // A zero has to arrive as a present value, and the null of cache_creation_tokens as an absent
  // one.
  EXPECT_EQ(reqs[0].CacheReadTokens, std::optional<std::int64_t>(0));
  EXPECT_FALSE(reqs[0].CacheCreationTokens.has_value());
  // Writing the record again must give the same text, so entry has to keep the record's key order,
  // its explicit nulls and its lack of spaces.
  EXPECT_EQ(base::toJSONText(reqs[0]), entry);

  // The null next_run_at must decode to an absent value, and the fractional 1050.5 shows that
  // balances are not cut to whole cents.
  api.on("GET", "/api/v1/me/budget", 200,
         R"({"balance_cents":1050.5,"paid_balance_cents":1000,"free_balance_cents":50.5,)"
         R"("monthly_cap_cents":5000,"auto_refill":{"enabled":true,"paused":false,"next_run_at":null},)"
         R"("subscription":{"kind":"pro","grandfathered":false}})");
  MeBudgetResponse b = GetMeBudget(client);
  EXPECT_DOUBLE_EQ(b.BalanceCents, 1050.5);
  EXPECT_TRUE(b.AutoRefill.Enabled);
  EXPECT_FALSE(b.AutoRefill.NextRunAt.has_value());
  EXPECT_EQ(b.Subscription.Kind, "pro");
}

TEST_F(AiUsageTest, AnswersThatDoNotDecodeNameTheOperation) {
  // An array where an object belongs: the message names the operation and then the type that could
  // not be filled.
  api.on("GET", "/api/v1/me/ai_requests/costs", 200, "[1]");
  EXPECT_EQ(errorOf([&] { GetMeAiUsage(client, {}); }),
            "parse me ai_requests/costs: json: cannot unmarshal array into value of type "
            "MeAiCostsResponse");
  // Here the outer object fits and the inner list does not, so the message also names the field.
  api.on("GET", "/api/v1/me/ai_requests", 200, R"({"ai_requests":{}})");
  EXPECT_EQ(errorOf([&] { ListMeAiRequests(client, {}); }),
            "parse me ai_requests: json: cannot unmarshal object into field "
            "MeAiRequestsResponse.ai_requests of type []MeAiRequestEntry");
  // A body that breaks off is expected to give the bare JSON error, without an operation in front.
  api.on("GET", "/api/v1/me/budget", 200, "{");
  EXPECT_EQ(errorOf([&] { GetMeBudget(client); }), "unexpected end of JSON input");
}

// The fleet view needs a matching pair: role admin with permission admin, or role support with
// admin or manage. Letter case does not matter, and every other pair in the table gets the
// caller's own usage.
TEST(IsMeScopeTest, OnlyStaffRoleAndPermissionPairsGetTheFleetView) {
  struct Row {
    std::string role;
    std::string permission;
    bool own;
  };
  // The pair admin and manage is easy to get wrong: manage is enough for support but not for
  // admin. The row of role user with permission admin shows that the permission alone does not
  // open the fleet view either.
  const std::vector<Row> rows = {
      {"admin", "admin", false},   {"support", "admin", false}, {"support", "manage", false},
      {"Support", "MANAGE", false}, {"ADMIN", "Admin", false},  {"admin", "manage", true},
      {"admin", "read", true},     {"support", "read", true},   {"user", "admin", true},
      {"", "", true},              {"admin", "", true},
  };
  for (const auto& r : rows) {
    // Made anew for each row, with the admin flag and the wildcard scope set even where the own
    // view is expected; a rule that looked at either would fail those rows.
    MeResponse me;
    me.User.Role = r.role;
    me.User.IsAdmin = true;  // plays no part
    me.APIKey.Permission = r.permission;
    me.APIKey.Scopes = {"*"};  // plays no part
    EXPECT_EQ(IsMeScope(&me), r.own) << r.role << "/" << r.permission;
  }
  // Without an identity there is no role to judge, so the answer falls back to the narrower own
  // view.
  EXPECT_TRUE(IsMeScope(nullptr));
}

}  // namespace
}  // namespace vandu::api
