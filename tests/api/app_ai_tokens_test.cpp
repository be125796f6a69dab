// AI tokens of an instance's apps: the request every operation sends, the decoded token, and the
// decoding error returned as it is.
#include "api/app_ai_tokens.hpp"

#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;
using sent::errorOf;

// Contains only hex digits and hyphens, which need no escaping, so the tests can join it into the
// expected paths as it is.
constexpr const char* kID = "0b7f3c2e-1d4a-4e55-9a0b-6c1f2e3d4a5b";

// A new server and client for each test. api is declared before client because the client's
// initialiser needs the server's URL.
class AppAiTokensTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(AppAiTokensTest, EveryOperationSendsItsRequest) {
  const std::string base = std::string("/api/v1/instances/") + kID + "/app_ai_tokens";
  // Rows give label, call, method, path, query and body. An empty app name sends no query. Ids are
  // escaped as single segments: "t/1" becomes t%2F1, and "../x" becomes ..%2Fx and so cannot climb
  // out of the instances path.
  const std::vector<Case> cases = {
      {"list all", [](Client& c) { ListAppAiTokens(c, kID, ""); }, "GET", base},
      {"list of my app", [](Client& c) { ListAppAiTokens(c, kID, "my app"); }, "GET", base,
       "app_name=my+app"},
      {"create app name only", [](Client& c) { CreateAppAiToken(c, kID, {.AppName = "shop"}); },
       "POST", base, "", R"({"app_name":"shop"})"},
      {"create public with a zero cap",
       [](Client& c) {
         // A cap of 0 is a set value and is sent, unlike a cap that was not given.
         CreateAppAiToken(c, kID, {.AppName = "shop", .Public = true, .DailyCapCents = 0});
       },
       "POST", base, "", R"({"app_name":"shop","public":true,"daily_cap_cents":0})"},
      {"create every field",
       [](Client& c) {
         // Public = false is missing from the expected body: the flag is sent only when true, so
         // false and unset look the same to the service.
         CreateAppAiToken(c, kID,
                          {.AppName = "shop", .Public = false, .DailyCapCents = 100,
                           .MonthlyBudgetCents = 2000, .RateLimitPerHour = 60, .Name = "web"});
       },
       "POST", base, "",
       R"({"app_name":"shop","daily_cap_cents":100,"monthly_budget_cents":2000,)"
       R"("rate_limit_per_hour":60,"name":"web"})"},
      {"get", [](Client& c) { GetAppAiToken(c, kID, "t-1"); }, "GET", base + "/t-1"},
      {"delete", [](Client& c) { DeleteAppAiToken(c, kID, "t/1"); }, "DELETE", base + "/t%2F1"},
      {"regenerate", [](Client& c) { RegenerateAppAiToken(c, kID, "t-1", {.AppName = "shop"}); },
       "POST", base + "/t-1/regenerate", "", R"({"app_name":"shop"})"},
      {"instance id stays one segment", [](Client& c) { ListAppAiTokens(c, "../x", ""); }, "GET",
       "/api/v1/instances/..%2Fx/app_ai_tokens"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(AppAiTokensTest, TokensDecodeAndPrintWithTheirOmitRules) {
  const std::string base = std::string("/api/v1/instances/") + kID + "/app_ai_tokens";
  // Serves as both the answer and the expected print. A null budget prints as null, false and 0
  // are kept, and revoked_at and last_used_at, absent here, must not appear.
  const std::string minted =
      R"({"id":"t-1","app_name":"shop","token_prefix":"vdapp_ab","name":"web","public":true,)"
      R"("revoked":false,"daily_cap_cents":0,"monthly_budget_cents":null,"rate_limit_per_hour":60,)"
      R"("daily_spend_cents":0,"monthly_spend_cents":0,"created_at":"2026-05-20T10:00:00Z",)"
      R"("token":"vdapp_abcdef"})";
  api.on("POST", base, 201, minted);
  AppAiToken t = CreateAppAiToken(client, kID, {.AppName = "shop"});
  EXPECT_EQ(t.Token, "vdapp_abcdef");
  EXPECT_EQ(t.DailyCapCents, std::optional<std::int64_t>(0));
  EXPECT_FALSE(t.MonthlyBudgetCents.has_value());
  EXPECT_EQ(base::toJSONText(t), minted);

  api.on("GET", base, 200,
         R"({"tokens":[{"id":"t-1","app_name":"shop","token_prefix":"vdapp_ab","revoked":true,)"
         R"("revoked_at":"2026-05-21T00:00:00Z","last_used_at":"2026-05-20T12:00:00Z"}]})");
  auto list = ListAppAiTokens(client, kID, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Revoked);
  // The listed entry has no token key, which decodes to an empty string and not to an error.
  EXPECT_TRUE(list[0].Token.empty());
  EXPECT_EQ(list[0].RevokedAt, "2026-05-21T00:00:00Z");
}

TEST_F(AppAiTokensTest, DecodingErrorsComeBackAsTheyAre) {
  const std::string base = std::string("/api/v1/instances/") + kID + "/app_ai_tokens";
  // An object stands where the list belongs. The error names the field and has no prefix for the
  // operation.
  api.on("GET", base, 200, R"({"tokens":{}})");
  EXPECT_EQ(errorOf([&] { ListAppAiTokens(client, kID, ""); }),
            "json: cannot unmarshal object into field listResponse.tokens of type []AppAiToken");
  // A fraction is refused for an integer field, not rounded to 1 or 2.
  api.on("GET", base + "/t-1", 200, R"({"daily_cap_cents":1.5})");
  EXPECT_EQ(errorOf([&] { GetAppAiToken(client, kID, "t-1"); }),
            "json: cannot unmarshal number 1.5 into field AppAiToken.daily_cap_cents of type int64");
  // Deleting decodes its answer too, so an empty body fails even with status 200.
  api.on("DELETE", base + "/t-1", 200, "");
  EXPECT_EQ(errorOf([&] { DeleteAppAiToken(client, kID, "t-1"); }), "unexpected end of JSON input");
}

}  // namespace
}  // namespace vandu::api
