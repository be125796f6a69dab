// API keys of the caller: the request every operation sends, the answers handed back as sent, and
// the key list read leniently.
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

// A member of the wrong type reads as empty; only a shape that is not a list of objects makes the
// whole list unreadable (the command then prints the answer raw).
TEST(APIKeyListDecode, MembersLenientShapeStrict) {
  const auto full = decodeAPIKeyList(
      R"([{"id":"k-1","name":"ci","permission":"read","scopes":["instances",7,"*"],
           "last_used_at":"2026-05-01T10:00:00Z","created_at":"2026-04-01T10:00:00Z"},
          {"id":5,"name":null,"scopes":"all"},
          {}])");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 3u);
  EXPECT_EQ((*full)[0].ID, "k-1");
  EXPECT_EQ((*full)[0].Permission, "read");
  EXPECT_EQ((*full)[0].Scopes, (std::vector<std::string>{"instances", "*"}));
  EXPECT_EQ((*full)[0].LastUsedAt, "2026-05-01T10:00:00Z");
  EXPECT_EQ((*full)[0].CreatedAt, "2026-04-01T10:00:00Z");
  EXPECT_EQ((*full)[1].ID, "") << "a number id reads as empty";
  EXPECT_EQ((*full)[1].Name, "");
  EXPECT_TRUE((*full)[1].Scopes.empty()) << "scopes that are not a list";
  EXPECT_EQ((*full)[2].Name, "");

  const auto none = decodeAPIKeyList("[ ]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const char* unreadable : {R"({"keys":[]})", R"([{"id":"k-1"},"k-2"])", "null", "[1]", "not json", ""}) {
    EXPECT_FALSE(decodeAPIKeyList(unreadable)) << unreadable;
  }
}

}  // namespace
}  // namespace vandu::api
