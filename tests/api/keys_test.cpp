// API keys of the caller: the request every operation sends and the answers handed back as sent.
#include "api/keys.hpp"

#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using sent::Case;

class KeysTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(KeysTest, EveryOperationSendsItsRequest) {
  const std::vector<Case> cases = {
      {"list", [](Client& c) { ListAPIKeys(c); }, "GET", "/api/v1/api_keys"},
      {"create name only", [](Client& c) { CreateAPIKey(c, {.Name = "ci"}); }, "POST",
       "/api/v1/api_keys", "", R"({"name":"ci"})"},
      {"create empty name", [](Client& c) { CreateAPIKey(c, {}); }, "POST", "/api/v1/api_keys", "",
       R"({"name":""})"},
      {"create scoped",
       [](Client& c) {
         CreateAPIKey(c, {.Name = "ops", .Permission = "manage", .Scopes = {"instances", "*"}});
       },
       "POST", "/api/v1/api_keys", "",
       R"({"name":"ops","permission":"manage","scopes":["instances","*"]})"},
      {"delete", [](Client& c) { DeleteAPIKey(c, "k/1"); }, "DELETE", "/api/v1/api_keys/k%2F1"},
      {"revoke", [](Client& c) { RevokeAPIKey(c, "k-7"); }, "POST", "/api/v1/api_keys/k-7/revoke"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(KeysTest, AnswersComeBackUnchanged) {
  const std::string created = R"({"id":"k-9","key":"vd_secret", "permission":"read"})";
  api.on("POST", "/api/v1/api_keys", 201, created);
  EXPECT_EQ(CreateAPIKey(client, {.Name = "x"}), created);
  api.on("GET", "/api/v1/api_keys", 200, "[ ]");
  EXPECT_EQ(ListAPIKeys(client), "[ ]");
}

}  // namespace
}  // namespace vandu::api
