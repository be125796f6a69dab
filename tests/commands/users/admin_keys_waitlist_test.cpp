// `api-keys`, `waitlist` and `referral` against the fake API: the key table read from generic
// objects, the create body, the gated delete and revoke, waitlist paging, the case-folded invite
// match, and the referral summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_fixtures.hpp"
#include "commands/api_keys/api_keys.hpp"
#include "commands/waitlist/waitlist.hpp"

namespace vandu::admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using APIKeysRun = AdminRunBench;

TEST_F(APIKeysRun, ListReadsGenericObjects) {
  // The entries mix types on purpose. The first has a number among its scopes and a null last use.
  // The second has a numeric id, null scopes, a last use that is not a date, and no permission or
  // creation time.
  api.on("GET", "/api/v1/api_keys", 200,
         nlohmann::json::array({{{"id", "abcdef0123456"}, {"name", "ci"}, {"permission", "read"},
                                 {"scopes", {"users", 7, "feedback"}}, {"last_used_at", nullptr},
                                 {"created_at", "2024-01-01T00:00:00Z"}, {"extra", true}},
                                {{"id", 12}, {"name", "old"}, {"scopes", nullptr}, {"last_used_at", "yesterday"}}}));
  TestRun run(api);
  commands::runAPIKeysList(run.ctx);
  // The id is cut to eight characters. Values of an unexpected type leave no trace: the 7 drops
  // out of the scopes and the id 12 becomes a blank cell, while the text "yesterday" passes
  // through unparsed. Each column is as wide as its longest cell plus two spaces, the last one
  // included, which explains the trailing blanks.
  EXPECT_EQ(run.out(),
            "ID        NAME  PERMISSION  SCOPES           LAST USED  CREATED               \n"
            "abcdef01  ci    read        users, feedback             2024-01-01T00:00:00Z  \n"
            "          old                                yesterday                        \n"
            "\n2 key(s)\n");
  TestRun json(api, Format::JSON);
  commands::runAPIKeysList(json.ctx);
  EXPECT_TRUE(adminJqParses(json.out()));
  // JSON mode keeps what the table drops, such as "extra", and prints the keys in alphabetical
  // order.
  EXPECT_THAT(json.out(), StartsWith("[\n  {\n    \"created_at\": \"2024-01-01T00:00:00Z\",\n    \"extra\": true,\n"));
  // An object instead of a list is re-printed; an empty list warns.
  api.on("GET", "/api/v1/api_keys", 200, R"({"keys":[],"b":1})");
  TestRun object(api);
  commands::runAPIKeysList(object.ctx);
  // "keys" was sent first but "b" is printed first, because the object is sorted when it is
  // printed again.
  EXPECT_EQ(object.out(), "{\n  \"b\": 1,\n  \"keys\": []\n}\n");
  api.on("GET", "/api/v1/api_keys", 200, "[]");
  TestRun empty(api);
  commands::runAPIKeysList(empty.ctx);
  EXPECT_EQ(empty.out(), "! No API keys found\n");
}

TEST_F(APIKeysRun, CreateSendsOnlyWhatIsGiven) {
  api.on("POST", "/api/v1/api_keys", 201, R"({"key":"vk_secret","id":"k1"})");
  struct Case {
    std::string permission;
    std::vector<std::string> scopes;
    nlohmann::json body;
  };
  // An empty permission and an empty scope list must be absent from the body, not sent as empty
  // values, so the first case expects the name alone.
  const Case cases[] = {
      {"", {}, {{"name", "ci"}}},
      {"admin", {"a", "b", "c"}, {{"name", "ci"}, {"permission", "admin"}, {"scopes", {"a", "b", "c"}}}},
  };
  for (const auto& c : cases) {
    TestRun run(api);
    commands::runAPIKeysCreate(run.ctx, "ci", c.permission, c.scopes);
    // Both sides are parsed JSON, so the order in which the command writes its keys does not
    // matter.
    EXPECT_EQ(api.last("POST", "/api/v1/api_keys").json(), c.body);
    EXPECT_EQ(run.out(), "✓ API key created\n{\n  \"id\": \"k1\",\n  \"key\": \"vk_secret\"\n}\n");
  }
  TestRun json(api, Format::JSON);
  commands::runAPIKeysCreate(json.ctx, "ci", "", {});
  // The check-mark line is gone in JSON mode, which leaves the answer as the only text on standard
  // output.
  EXPECT_EQ(json.out(), "{\n  \"id\": \"k1\",\n  \"key\": \"vk_secret\"\n}\n");
}

TEST_F(APIKeysRun, DeleteAndRevokePassTheApprovalGate) {
  struct Case {
    const char* method;
    std::string id, path, out;
    // Both commands share this signature, so a plain function pointer lets one loop drive delete
    // and revoke, which differ in method, path and message.
    void (*run)(const commands::RunContext&, const std::string&);
  };
  // The message shortens the id to eight characters, "key-0123456789" to "key-0123", while the
  // path must carry it whole. "k7" is shorter than eight and stays as it is.
  const Case cases[] = {
      {"DELETE", "key-0123456789", "/api/v1/api_keys/key-0123456789", "✓ API key key-0123 deleted\n",
       commands::runAPIKeysDelete},
      {"POST", "k7", "/api/v1/api_keys/k7/revoke", "✓ API key k7 revoked\n", commands::runAPIKeysRevoke},
  };
  for (const auto& c : cases) {
    for (const char* decision : {"approved", "denied"}) {
      SCOPED_TRACE(c.path + " " + decision);
      // Forgets the requests of the previous round, since the size checks below must count this
      // decision's requests alone.
      api.clear();
      // The replies are used in order: the first attempt meets the approval challenge and the
      // second gets an empty success. The sequence is registered anew for each decision so that
      // every round starts with the challenge.
      api.onSequence(c.method, c.path, {adminApprovalChallenge(), bench::Reply::text(200, "", "application/json")});
      api.on("GET", "/api/v1/confirmations/c1", 200, nlohmann::json{{"status", decision}});
      TestRun run(api);
      Outcome o = outcomeOf([&] { c.run(run.ctx, c.id); });
      const auto sent = api.find(c.method, c.path);
      // After approval the same request goes out again with the confirmation id in a header and
      // still without a body. After a denial there is no second attempt, and the command ends with
      // exit code 6.
      if (std::string(decision) == "approved") {
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(run.out(), c.out);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
        EXPECT_EQ(sent[1].body, "");
      } else {
        EXPECT_EQ(o.code, 6);
        EXPECT_EQ(sent.size(), 1u);
      }
    }
    // JSON mode prints the answer; an empty one as an empty line.
    api.on(c.method, c.path, 200, "");
    TestRun json(api, Format::JSON);
    c.run(json.ctx, c.id);
    EXPECT_EQ(json.out(), "\n");
    api.on(c.method, c.path, 404, R"({"error":"no such key"})");
    TestRun missing(api);
    // Without a challenge in the way, the service's own failure decides the exit code: a 404
    // becomes 3.
    EXPECT_EQ(outcomeOf([&] { c.run(missing.ctx, c.id); }).code, 3);
  }
}

// One waitlist page of `n` entries, numbered from `first`.
nlohmann::json waitlistPage(int first, int n, int total) {
  // Starts as an explicit array so that a page with n = 0 carries [] and not null.
  nlohmann::json entries = nlohmann::json::array();
  for (int i = first; i < first + n; ++i) {
    // The id doubles as the position, and even ids count as already invited. The list and invite
    // tests both rely on this for entry 2.
    entries.push_back({{"id", i}, {"email", fmt::format("p{}@x.io", i)}, {"position", i},
                       {"invited", i % 2 == 0}, {"created_at", "2024-05-06T07:08:09Z"}});
  }
  // The total is whatever the caller passes and need not agree with n. The "page" field stays 1 on
  // every page, so a reader cannot find its place from it.
  return {{"waitlist_entries", entries}, {"meta", {{"total", total}, {"page", 1}, {"per_page", 100}}}};
}

using WaitlistRun = AdminRunBench;

TEST_F(WaitlistRun, PagesUntilAShortPage) {
  struct Case {
    int entries;
    size_t requests;
  };
  // A full page of 100 forces another request. 100 entries therefore take two, the second of them
  // empty, 250 take three (100, 100, 50), and 3 take one.
  for (const Case c : {Case{100, 2}, Case{250, 3}, Case{3, 1}}) {
    SCOPED_TRACE(c.entries);
    // Routes and recorded requests are cleared separately. Both must go, or pages and counts of
    // the previous case would leak into this one.
    api.clearRoutes();
    api.clear();
    for (int page = 1; page <= 3; ++page) {
      const int first = (page - 1) * 100 + 1;
      // For 250 entries, page 3 gets min(100, 50) = 50. For 3 entries, page 2 would get 3 - 100 =
      // -97, which is raised to 0 and gives an empty page.
      const int n = std::max(0, std::min(100, c.entries - (page - 1) * 100));
      // The first request carries no page parameter, so page 1 is served from the bare path and
      // only later pages have it in the route.
      const std::string path = page == 1 ? "/api/v1/admin/waitlist_entries"
                                         : fmt::format("/api/v1/admin/waitlist_entries?page={}", page);
      // Each page reports a different total, so the printed one tells which page it was read from.
      api.on("GET", path, 200, waitlistPage(first, n, c.entries + 1000 + page));
    }
    TestRun run(api);
    commands::runWaitlistList(run.ctx);
    const auto sent = api.find("GET", "/api/v1/admin/waitlist_entries");
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0].query, "per_page=100");
    if (c.requests > 1) {
      EXPECT_EQ(sent[1].query, "page=2&per_page=100");
    }
    // The expected total is that of the last page fetched, whose number equals the request count:
    // 250 entries end on page 3 and print 1253.
    EXPECT_THAT(run.out(), HasSubstr(fmt::format("\n{} entries on the waitlist (total incl. base offset: {})\n",
                                                 c.entries, c.entries + 1000 + c.requests)));
  }
}

TEST_F(WaitlistRun, ListTableJsonAndEmpty) {
  nlohmann::json page = waitlistPage(1, 2, 52);
  // Ten characters fit the column and are printed whole, while the full time stamp of the first
  // entry is shortened to "2024-05...", which is ten characters as well.
  page["waitlist_entries"][1]["created_at"] = "2024-05-06";
  api.on("GET", "/api/v1/admin/waitlist_entries", 200, page);
  TestRun run(api);
  commands::runWaitlistList(run.ctx);
  EXPECT_EQ(run.out(),
            "#  EMAIL    SIGNED UP   STATUS   \n"
            "1  p1@x.io  2024-05...           \n"
            "2  p2@x.io  2024-05-06  Invited  \n"
            "\n2 entries on the waitlist (total incl. base offset: 52)\n");
  TestRun json(api, Format::JSON);
  commands::runWaitlistList(json.ctx);
  EXPECT_TRUE(adminJqParses(json.out()));
  // Here the keys keep the order of the record, with id before email, unlike the alphabetical
  // output of the key commands.
  EXPECT_THAT(json.out(), StartsWith("[\n  {\n    \"id\": 1,\n    \"email\": \"p1@x.io\",\n    \"position\": 1,\n"));
  api.on("GET", "/api/v1/admin/waitlist_entries", 200, waitlistPage(1, 0, 0));
  // The page holds no entries although the request succeeds. JSON mode prints null and the table
  // mode below prints a warning.
  TestRun none(api, Format::JSON);
  commands::runWaitlistList(none.ctx);
  EXPECT_EQ(none.out(), "null\n");
  TestRun empty(api);
  commands::runWaitlistList(empty.ctx);
  EXPECT_EQ(empty.out(), "! No one on the waitlist yet\n");
}

TEST(WaitlistMatch, UnicodeCaseFolding) {
  // Folding works character by character: the Kelvin sign takes three bytes in UTF-8 and k takes
  // one, yet they match, so byte lengths must not be compared first. "ß" is not expanded to "ss",
  // and a trailing dot counts as a difference.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Ann@X.io", "ann@x.io", true},
      {"ÄNNE@x.io", "änne@X.IO", true},
      {"\u212Aim@x.io", "kim@x.io", true},  // Kelvin sign folds to k
      {"ann@x.io", "ann@x.io.", false},
      {"anne@x.io", "ann@x.io", false},
      {"straße@x.io", "strasse@x.io", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(commands::waitlistEmailMatches(a, b), want) << a << " " << b;
}

TEST_F(WaitlistRun, InviteFindsTheEntryAndPosts) {
  nlohmann::json page = waitlistPage(1, 3, 3);
  // Index 1 is the entry with id 2. The invite path below contains that id, so it is reached only
  // if the address was found in the list in spite of its capitals. The entry is already marked as
  // invited, and the command is still expected to post.
  page["waitlist_entries"][1]["email"] = "Mixed.Case@X.io";
  api.on("GET", "/api/v1/admin/waitlist_entries", 200, page);
  api.on("POST", "/api/v1/admin/waitlist_entries/2/invite", 200,
         nlohmann::json{{"waitlist_entry", {{"id", 2}, {"email", "Mixed.Case@X.io"}, {"invited", true}}},
                        {"voucher", {{"id", "v"}, {"code", "WELCOME"}, {"redeem_url", "https://r/WELCOME"},
                                     {"expires_at", "2024-06-01T00:00:00Z"}}}});
  {
    TestRun run(api);
    commands::runWaitlistInvite(run.ctx, "  mixed.case@x.IO \n", "");
    // Without a note the body is an empty object, not an empty body and not an empty "note" field.
    EXPECT_EQ(api.last("POST", "/api/v1/admin/waitlist_entries/2/invite").body, "{}");
    // The address is echoed as the caller typed it, with blanks and line break trimmed but
    // capitals kept, not as the waitlist spells it. The expiry is shortened in the same way as the
    // sign-up date in the list.
    EXPECT_EQ(run.out(),
              "✓ Voucher sent to mixed.case@x.IO\n  Voucher code: WELCOME\n  Redeem URL:   https://r/WELCOME\n"
              "  Expires:      2024-06...\n");
  }
  {
    TestRun json(api, Format::JSON);
    commands::runWaitlistInvite(json.ctx, "mixed.case@x.io", "hello");
    EXPECT_EQ(api.last("POST", "/api/v1/admin/waitlist_entries/2/invite").json(), (nlohmann::json{{"note", "hello"}}));
    EXPECT_TRUE(adminJqParses(json.out()));
    EXPECT_THAT(json.out(), StartsWith("{\n  \"waitlist_entry\": {\n    \"id\": 2,\n"));
  }
  // The two invites above are on record, so they must be forgotten before the count of zero at the
  // end can mean anything.
  api.clear();
  TestRun run(api);
  Outcome o = outcomeOf([&] { commands::runWaitlistInvite(run.ctx, " nobody@x.io ", ""); });
  EXPECT_EQ(o.code, 1);
  // An unknown address fails on the client side after the list is read, and the message shows it
  // trimmed.
  EXPECT_EQ(o.text, "nobody@x.io is not on the waitlist");
  EXPECT_EQ(api.count("POST", "/api/v1/admin/waitlist_entries/*/invite"), 0u);
}

TEST_F(WaitlistRun, ReferralLink) {
  api.on("GET", "/api/v1/me/referral", 200,
         nlohmann::json{{"url", "https://v/r/abc"}, {"claimed_count", 2}, {"earned_cents", 1000},
                        {"earned_eur", 10.5}, {"invitee_reward", "7 days + €5"}, {"referrer_reward", "€5"}});
  TestRun run(api);
  commands::runReferralLink(run.ctx);
  // The two amounts in the answer disagree on purpose: 1000 cents would print as 10.00, so
  // "€10.50" shows that earned_eur is the one used, with two decimals.
  EXPECT_EQ(run.out(),
            "https://v/r/abc\n\n  Claimed: 2 friend(s) so far · earned €10.50\n  Invitee gets: 7 days + €5\n"
            "  You get:      €5\n");
  TestRun json(api, Format::JSON);
  commands::runReferralLink(json.ctx);
  EXPECT_TRUE(adminJqParses(json.out()));
  EXPECT_THAT(json.out(), StartsWith("{\n  \"url\": \"https://v/r/abc\",\n"));
  api.on("GET", "/api/v1/me/referral", 401, R"({"error":"unauthorized"})");
  TestRun denied(api);
  Outcome o = outcomeOf([&] { commands::runReferralLink(denied.ctx); });
  // A 401 maps to exit code 2, and the prefix added to the text does not hide that cause.
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.text, StartsWith("get referral: "));
}

}  // namespace
}  // namespace vandu::admintest
