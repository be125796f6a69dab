// Users and the waitlist: the request every operation sends, the decoded answers, the paging of
// the full lists, and the texts of decoding failures.
#include "api/users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sent_request.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::api {
namespace {

using bench::FakeAPI;
using bench::Reply;
using sent::Case;
using sent::errorOf;
using ::testing::StartsWith;

// Exercises the admin operations on users and the waitlist through a client pointed at a fake API,
// in both directions: what goes out on the wire and what comes back as structs or errors. A test
// registers canned replies by method and path, makes the call, then compares the result or reads
// the logged requests. Replies have to be in place before the call that uses them. Tests that
// reuse a path within one body wipe the fake between steps, or replies and requests of one step
// would count in the next.
class UsersTest : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the fake API and the client and outlives both; no
  // test body refers to it.
  bench::UserEnv u;
  FakeAPI api;
  // Built from api.url(), so api has to stay declared above it: members are initialized in
  // declaration order and destroyed in reverse, which also ends the client before its server.
  Client client{api.url(), "k-1"};
};

TEST_F(UsersTest, EveryOperationSendsItsRequest) {
  const std::vector<Case> cases = {
      {"list page 0", [](Client& c) { ListUsers(c, 0); }, "GET", "/api/v1/admin/users"},
      {"list page 1", [](Client& c) { ListUsers(c, 1); }, "GET", "/api/v1/admin/users"},
      {"list page 2", [](Client& c) { ListUsers(c, 2); }, "GET", "/api/v1/admin/users", "page=2"},
      {"search", [](Client& c) { SearchUsers(c, "a b&c"); }, "GET", "/api/v1/admin/users",
       "per_page=25&q=a+b%26c"},
      {"get raw", [](Client& c) { GetUser(c, "ann@example.com"); }, "GET",
       "/api/v1/admin/users/ann@example.com"},
      {"get parsed", [](Client& c) { GetUserParsed(c, "u/1"); }, "GET", "/api/v1/admin/users/u%2F1"},
      {"create", [](Client& c) { CreateUser(c, {.Username = "ann", .Email = "a@x.io", .Password = ""}); },
       "POST", "/api/v1/admin/users", "", R"({"username":"ann","email":"a@x.io","password":""})"},
      {"update allow_byop false only", [](Client& c) { UpdateUser(c, "u1", {.AllowByop = false}); },
       "PATCH", "/api/v1/admin/users/u1", "", R"({"allow_byop":false})"},
      {"update every field",
       [](Client& c) {
         // MaxInstances 0 and ShowAdvancedSettings false still appear in the body, whereas the row
         // with {} sends an empty object: being set decides what is sent, not being nonzero. The
         // designators must follow the order in which the struct declares its fields, or this does
         // not compile.
         UpdateUser(c, "u1",
                    {.Username = "bo", .Email = "b@x.io", .MaxInstances = 0, .AllowByop = true,
                     .ShowAdvancedSettings = false, .Grandfathered = true});
       },
       "PATCH", "/api/v1/admin/users/u1", "",
       R"({"username":"bo","email":"b@x.io","max_instances":0,"allow_byop":true,)"
       R"("show_advanced_settings":false,"grandfathered":true})"},
      {"update nothing", [](Client& c) { UpdateUser(c, "u1", {}); }, "PATCH",
       "/api/v1/admin/users/u1", "", "{}"},
      {"migration instance unnamed", [](Client& c) { ProvisionMigrationInstance(c, "u1", ""); },
       "POST", "/api/v1/admin/users/u1/migration_instance", "", "{}"},
      {"migration instance named", [](Client& c) { ProvisionMigrationInstance(c, "u1", "old box"); },
       "POST", "/api/v1/admin/users/u1/migration_instance", "", R"({"name":"old box"})"},
      {"waitlist page 1", [](Client& c) { ListWaitlist(c, 1); }, "GET",
       "/api/v1/admin/waitlist_entries", "per_page=100"},
      {"waitlist page 3", [](Client& c) { ListWaitlist(c, 3); }, "GET",
       "/api/v1/admin/waitlist_entries", "page=3&per_page=100"},
      {"invite without note", [](Client& c) { InviteWaitlistEntry(c, "17", ""); }, "POST",
       "/api/v1/admin/waitlist_entries/17/invite", "", "{}"},
      {"invite with note", [](Client& c) { InviteWaitlistEntry(c, "17", "vip <3"); }, "POST",
       "/api/v1/admin/waitlist_entries/17/invite", "", R"({"note":"vip \u003c3"})"},
  };
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

// An unescaped id could change the route: in a?b the part after ? would become the query, and a
// slash would add a segment. For ../x escaping the slash is enough, since the segment is then
// longer than two dots; the bare .. has its dots escaped too.
TEST_F(UsersTest, PathArgumentsStayOneSegment) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"bob/credit", "/api/v1/admin/users/bob%2Fcredit"},
      {"a?b", "/api/v1/admin/users/a%3Fb"},
      {"../x", "/api/v1/admin/users/..%2Fx"},
      {"..", "/api/v1/admin/users/%2E%2E"},
  };
  for (const auto& [id, path] : ids) {
    // The id doubles as the row's label. Capturing it by reference is enough because the Case is a
    // temporary that ends with this statement, before the loop moves on.
    sent::expectSent(api, client, {id, [&](Client& c) { GetUser(c, id); }, "GET", path});
  }
}

// A user with every field set, compact and in declared order.
const char* kFullUser =
    R"({"id":"u-1","username":"ann","email":"ann@example.com","allow_byop":true,)"
    R"("created_at":"2026-01-02T03:04:05Z","is_admin":false,"max_instances":3,)"
    R"("show_advanced_settings":true,"ai_margin_percent":12.5,"effective_ai_margin_percent":12.5,)"
    R"("grandfathered":false,"instance_count":1,"savings":{"eur":120.5,"hours":6,"total_loc":4200},)"
    R"("instances":[{"id":"i-1","name":"box","status":"running","lines_of_code":4200,)"
    R"("code_files_count":31,"savings":{"eur":120.5,"hours":6}}],"user_state":"paying",)"
    R"("free_access_until":"2026-02-01T00:00:00Z","has_payment":true,)"
    R"("referral_url":"https://example.com/r/ann"})";

TEST_F(UsersTest, UserDecodesAndPrintsBackWithItsOmitRules) {
  api.on("GET", "/api/v1/admin/users/u-1", 200, std::string(R"({"user":)") + kFullUser + "}");
  User user = GetUserParsed(client, "u-1");
  EXPECT_EQ(user.Username, "ann");
  EXPECT_EQ(user.AiMarginPercent, std::optional<double>(12.5));
  // An assertion that stops the test, because the next lines index the first instance and
  // dereference its savings.
  ASSERT_EQ(user.Instances.size(), 1u);
  ASSERT_TRUE(user.Instances[0].Savings);
  EXPECT_DOUBLE_EQ(user.Instances[0].Savings->EUR, 120.5);
  // Compared as text, so field order, number format (12.5 stays 12.5) and nested objects are all
  // pinned, not just the values.
  EXPECT_EQ(base::toJSONText(user), kFullUser);
  // The raw operation hands back the body untouched.
  EXPECT_EQ(GetUser(client, "u-1"), std::string(R"({"user":)") + kFullUser + "}");

  // The trailing fields are left out when empty; the margin of its own prints as null.
  api.on("GET", "/api/v1/admin/users", 200,
         R"({"users":[{"id":"u-2","username":"bo","ai_margin_percent":null,"unknown":1}]})");
  // The answer carries a key the struct does not know and lacks most of the others; neither is an
  // error.
  std::vector<User> users = ListUsers(client, 1);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_FALSE(users[0].AiMarginPercent.has_value());
  // The two margins differ: ai_margin_percent is optional and prints null when unset, while
  // effective_ai_margin_percent is a plain number and prints 0. The other missing fields up to
  // instance_count print as "", false or 0.
  EXPECT_EQ(base::toJSONText(users[0]),
            R"({"id":"u-2","username":"bo","email":"","allow_byop":false,"created_at":"",)"
            R"("is_admin":false,"max_instances":0,"show_advanced_settings":false,)"
            R"("ai_margin_percent":null,"effective_ai_margin_percent":0,"grandfathered":false,)"
            R"("instance_count":0})");
}

TEST_F(UsersTest, CreateAndInviteAnswersDecode) {
  api.on("POST", "/api/v1/admin/users", 200,
         R"({"user":{"id":"u-9","username":"test_box","email":"test_box@t.example"}})");
  // Only the username is given, so the email checked below can come only from the answer.
  CreateUserResponse created = CreateUser(client, {.Username = "test_box"});
  EXPECT_EQ(created.User.ID, "u-9");
  EXPECT_EQ(created.User.Email, "test_box@t.example");

  api.on("POST", "/api/v1/admin/users/u-9/migration_instance", 200,
         R"({"instance":{"id":"i-7","name":"mig","status":"provisioning"},"max_instances":4})");
  MigrationInstanceResponse mig = ProvisionMigrationInstance(client, "u-9", "");
  EXPECT_EQ(mig.Instance.Status, "provisioning");
  // The new limit sits beside the instance in the answer, not inside it.
  EXPECT_EQ(mig.MaxInstances, 4);

  // The waitlist id comes as a number or as a string holding one, and prints as a number.
  api.on("POST", "/api/v1/admin/waitlist_entries/*/invite", 200,
         R"({"waitlist_entry":{"id":"42","email":"w@x.io","position":3,"invited":true,)"
         R"("invited_at":"2026-05-01T00:00:00Z","invitation_id":"inv-1","created_at":"2026-04-01"},)"
         R"("voucher":{"id":"v-1","code":"WELCOME","redeem_url":"https://example.com/v/WELCOME",)"
         R"("expires_at":"2026-06-01T00:00:00Z"}})");
  waitlistInviteResponse inv = InviteWaitlistEntry(client, "42", "");
  EXPECT_EQ(inv.WaitlistEntry.ID.text, "42");
  EXPECT_EQ(inv.Voucher.Code, "WELCOME");
  EXPECT_THAT(base::toJSONText(inv.WaitlistEntry), StartsWith(R"({"id":42,"email":"w@x.io")"));
}

// A page of n users named user<first>…
std::string usersPage(int n, int first = 0) {
  // Starting from an explicit array makes a page of zero users print as [], where a default json
  // value would print null.
  nlohmann::json list = nlohmann::json::array();
  // Ids run on from first: usersPage(50, 200) gives u200 to u249, so pages joined in order count
  // up without a gap.
  for (int i = 0; i < n; ++i) list.push_back({{"id", "u" + std::to_string(first + i)}});
  return nlohmann::json{{"users", list}}.dump();
}

TEST_F(UsersTest, ListAllUsersPagesUntilAShortPage) {
  // The replies are served one per request, in this order: 100, 100 and 50 users. The third page
  // is under the page size of 100, which ends the paging.
  api.onSequence("GET", "/api/v1/admin/users",
                 {Reply{200, usersPage(100)}, Reply{200, usersPage(100, 100)},
                  Reply{200, usersPage(50, 200)}});
  std::vector<User> all = ListAllUsers(client);
  ASSERT_EQ(all.size(), 250u);
  // Each id must match its index, so a page that was dropped, repeated or joined out of order
  // fails here even when the total is right.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].ID, "u" + std::to_string(i));
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first request names page=1 outright, unlike the waitlist's first request, which leaves the
  // page out.
  EXPECT_EQ(reqs[0].query, "page=1&per_page=100");
  EXPECT_EQ(reqs[2].query, "page=3&per_page=100");

  // Exactly 200 users: a third request, answered with an empty list, ends the loop.
  api.clear();
  api.onSequence("GET", "/api/v1/admin/users",
                 {Reply{200, usersPage(100)}, Reply{200, usersPage(100, 100)},
                  Reply{200, R"({"users":[]})"}});
  EXPECT_EQ(ListAllUsers(client).size(), 200u);
  EXPECT_EQ(api.requests().size(), 3u);

  // A page that does not decode names its page number; nothing collected is returned.
  api.clear();
  api.onSequence("GET", "/api/v1/admin/users",
                 {Reply{200, usersPage(100)}, Reply{200, R"({"users":{}})"}});
  // The first page decoded its 100 users, yet the call still ends in an error, with the page
  // number ahead of the decoder's own text.
  EXPECT_EQ(errorOf([&] { ListAllUsers(client); }),
            "parse users page 2: json: cannot unmarshal object into field usersEnvelope.users of "
            "type []User");
}

std::string waitlistPage(int n, int total) {
  nlohmann::json list = nlohmann::json::array();
  // Ids and emails restart at 0 on every page, which lets a test see where a second page begins.
  for (int i = 0; i < n; ++i) list.push_back({{"id", i}, {"email", "w" + std::to_string(i)}});
  return nlohmann::json{{"waitlist_entries", list}, {"meta", {{"total", total}, {"per_page", 100}}}}
      .dump();
}

TEST_F(UsersTest, ListAllWaitlistKeepsTheLastPagesTotal) {
  // The total grows from 104 to 105 between the two pages, as if someone joined during the paging;
  // keeping the first page's figure would give 104.
  api.onSequence("GET", "/api/v1/admin/waitlist_entries",
                 {Reply{200, waitlistPage(100, 104)}, Reply{200, waitlistPage(5, 105)}});
  WaitlistPage all = ListAllWaitlist(client);
  EXPECT_EQ(all.Entries.size(), 105u);
  EXPECT_EQ(all.Total, 105);
  // Entry 100 is the first of the second page, whose numbering restarts, hence w0 and not w100.
  EXPECT_EQ(all.Entries[100].Email, "w0");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "per_page=100");
  EXPECT_EQ(reqs[1].query, "page=2&per_page=100");
}

TEST_F(UsersTest, AnswersThatDoNotDecodeNameTheOperation) {
  struct Bad {
    std::string name;
    std::function<void(Client&)> call;
    std::string method;
    std::string path;
    std::string want;
  };
  // Two groups: list, search, get, waitlist and invite put their own "parse …" prefix before the
  // decoder's text, while create, update and migration pass that text on bare.
  const std::vector<Bad> cases = {
      {"list", [](Client& c) { ListUsers(c, 0); }, "GET", "/api/v1/admin/users",
       "parse users: unexpected end of JSON input"},
      {"search", [](Client& c) { SearchUsers(c, "x"); }, "GET", "/api/v1/admin/users",
       "parse users: unexpected end of JSON input"},
      {"get parsed", [](Client& c) { GetUserParsed(c, "u1"); }, "GET", "/api/v1/admin/users/u1",
       "parse user: unexpected end of JSON input"},
      {"create as is", [](Client& c) { CreateUser(c, {}); }, "POST", "/api/v1/admin/users",
       "unexpected end of JSON input"},
      {"update as is", [](Client& c) { UpdateUser(c, "u1", {}); }, "PATCH",
       "/api/v1/admin/users/u1", "unexpected end of JSON input"},
      {"migration as is", [](Client& c) { ProvisionMigrationInstance(c, "u1", ""); }, "POST",
       "/api/v1/admin/users/u1/migration_instance", "unexpected end of JSON input"},
      {"waitlist", [](Client& c) { ListWaitlist(c, 1); }, "GET", "/api/v1/admin/waitlist_entries",
       "parse waitlist: unexpected end of JSON input"},
      {"invite", [](Client& c) { InviteWaitlistEntry(c, "1", ""); }, "POST",
       "/api/v1/admin/waitlist_entries/1/invite", "parse invite response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Several rows share a path, so the former row's route is dropped before the new one is added.
    api.clearRoutes();
    // The body breaks off after the colon, so it is invalid JSON whichever operation reads it.
    // Status 200 matters: an error status would be reported as a refusal before any decoding.
    api.on(c.method, c.path, 200, R"({"user":)");
    EXPECT_EQ(errorOf([&] { c.call(client); }), c.want) << c.name;
  }
}

TEST_F(UsersTest, ServiceRefusalsPassThroughUnchanged) {
  api.on("GET", "/api/v1/admin/users", 403, R"({"error":"staff only"})");
  // Caught by type because the status and message are read as fields; the paging loop must let the
  // APIError through without turning it into a page decoding error.
  try {
    ListAllUsers(client);
    FAIL() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.StatusCode, 403);
    EXPECT_EQ(e.Message, "staff only");
  }
  // One request means the refusal ended the paging at once, with no retry and no second page.
  EXPECT_EQ(api.requests().size(), 1u);
}

}  // namespace
}  // namespace vandu::api
