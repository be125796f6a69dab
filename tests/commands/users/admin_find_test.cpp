// `find` against the fake API: the match labels of user and instance hits, the exchange-sort
// ranking, the numbered choice read from standard input, and the failure rules of the two
// searches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_fixtures.hpp"
#include "commands/find/find.hpp"

namespace vandu::admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written in lower case on purpose: the owner test below returns the same id with upper-case
// letters.
constexpr const char* kFindID = "abcdef01-aaaa-bbbb-cccc-000000000001";
// The route names only the page size. Searches also send a q parameter and still land here, so one
// route answers every search term and the fake does no filtering of its own.
constexpr const char* kUserSearch = "/api/v1/admin/users?per_page=25";
constexpr const char* kInstanceSearch = "/api/v1/instances?per_page=25";

// Flattens each hit to "Name:MatchedOn", so that a single vector comparison checks both the
// ranking and the label.
std::vector<std::string> order(const std::vector<commands::findResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Name + ":" + r.MatchedOn);
  return out;
}

TEST(FindRanking, PrioritiesAndExchangeSort) {
  EXPECT_EQ(commands::matchPriority("id"), 0);
  EXPECT_EQ(commands::matchPriority("user_id"), 0);
  EXPECT_EQ(commands::matchPriority("email (exact)"), 1);
  EXPECT_EQ(commands::matchPriority("name"), 2);
  // A and B rank 2, C ranks 0: the exchange moves C first and B ahead of A.
  std::vector<commands::findResult> rs = {{.Name = "A", .MatchedOn = "name"},
                                          {.Name = "B", .MatchedOn = "email"},
                                          {.Name = "C", .MatchedOn = "id"}};
  // Ranks start as 2, 2, 0. Comparing A with B changes nothing, comparing A with C swaps them to
  // C, B, A, and B against A is a tie that stays. A stable sort would give C, A, B and fail here.
  commands::sortFindResults(rs);
  EXPECT_EQ(order(rs), (std::vector<std::string>{"C:id", "B:email", "A:name"}));
}

class FindBench : public AdminRunBench {
 protected:
  FindBench() {
    // For the query "bob" the users cover an address that contains it, an exact user name in
    // another case, an exact address, and one record that contains it nowhere.
    api.on("GET", kUserSearch, 200,
           nlohmann::json{{"users",
                           {{{"id", "u-1"}, {"username", "bobby"}, {"email", "x@bob.io"}},
                            {{"id", "u-2"}, {"username", "BOB"}, {"email", "b@x.io"}},
                            {{"id", "u-3"}, {"username", "robert"}, {"email", "Bob"}},
                            {{"id", "u-4"}, {"username", "rob"}, {"email", "r@x.io"}}}}});
    api.on("GET", kInstanceSearch, 200,
           nlohmann::json::array({{{"id", "i-1"}, {"name", "bob-box"}, {"status", "running"}, {"domain", "bb.example"}},
                                  {{"id", "i-2"}, {"name", "Bob"}, {"status", "stopped"}, {"domain", "b.example"}}}));
    // Details are served for u-2 and i-2 alone, since those are the hits that the tests below
    // open: the top-ranked user and the exactly named instance.
    api.on("GET", "/api/v1/admin/users/u-2", 200,
           nlohmann::json{{"user", {{"id", "u-2"}, {"username", "BOB"}, {"email", "b@x.io"}}}});
    api.on("GET", "/api/v1/instances/i-2", 200,
           nlohmann::json{{"id", "i-2"}, {"name", "Bob"}, {"status", "stopped"}, {"server_name", "h1"},
                          {"domain", "b.example"}, {"public_ipv4", "1.2.3.4"}, {"ipv6_address", "::1"},
                          {"web_port", 8080}, {"created_at", "2024-01-01"}});
  }
};

TEST_F(FindBench, LabelsEveryHitAndRanks) {
  TestRun run(api);
  const auto rs = commands::searchAll(run.ctx, "bob");
  // Users come first, then instances, with ranks 2, 1, 1, 2, 2, 1. The exchanges pull BOB, robert
  // and Bob forward in turn, and each swap drops bobby further back until it is last. bobby is
  // labelled by its address although the user name contains "bob" too, and rob, which matches
  // nothing locally, is kept with the label "username".
  EXPECT_EQ(order(rs), (std::vector<std::string>{"BOB:username (exact)", "robert:email (exact)", "Bob:name (exact)",
                                                 "rob:username", "bob-box:name", "bobby:email"}));
  EXPECT_EQ(api.last("GET", "/api/v1/instances").param("q"), "bob");
  EXPECT_EQ(api.last("GET", "/api/v1/admin/users").param("q"), "bob");
}

TEST_F(FindBench, IdQueriesMatchIdsAndOwners) {
  api.on("GET", kUserSearch, 200, nlohmann::json{{"users", {{{"id", kFindID}, {"username", "al"}}}}});
  api.on("GET", kInstanceSearch, 200,
         nlohmann::json::array({{{"id", "i-9"}, {"name", "other"}},
                                {{"id", "i-8"}, {"name", "box"}, {"user_id", "ABCDEF01-aaaa-bbbb-cccc-000000000001"}}}));
  TestRun run(api);
  // al and box rank 0 and other ranks 2, so box moves ahead of other. The latter has no matching
  // id and is still kept, under the label "name".
  EXPECT_EQ(order(commands::searchAll(run.ctx, kFindID)),
            (std::vector<std::string>{"al:id", "box:user_id", "other:name"}));
}

TEST_F(FindBench, SearchFailuresNarrowOrEnd) {
  // Registering a route again replaces the fixture's answer, so from here on the user search is
  // refused until the test registers it once more.
  api.on("GET", kUserSearch, 403, R"({"error":"forbidden"})");
  {
    TestRun run(api);
    // A refused user search does not end the command: the instance hits are returned alone and
    // still ranked, Bob (1) before bob-box (2).
    EXPECT_EQ(order(commands::searchAll(run.ctx, "bob")), (std::vector<std::string>{"Bob:name (exact)", "bob-box:name"}));
  }
  api.on("GET", kInstanceSearch, 404, R"({"error":"gone"})");
  TestRun run(api);
  // With both searches failing, the error that surfaces is that of the instance search: its 404
  // gives exit code 3, and the text names the instances.
  Outcome o = outcomeOf([&] { commands::searchAll(run.ctx, "bob"); });
  EXPECT_EQ(o.code, 3);
  EXPECT_THAT(o.text, StartsWith("fetch instances: "));
  // With users answering, a failed instance search is ignored.
  api.on("GET", kUserSearch, 200, nlohmann::json{{"users", nlohmann::json::array()}});
  TestRun empty(api);
  commands::runFind(empty.ctx, "bob", false);
  EXPECT_EQ(empty.out(), "Searching...\n! No results for \"bob\"\n");
}

TEST_F(FindBench, ChoiceFromStandardInput) {
  // --no-color (as in-process runs have it) prints the spinner's message as a line.
  const std::string list =
      "Searching...\n\nFound 6 matches for \"bob\":\n\n"
      "  1)  [user]  BOB  (username (exact))  b@x.io\n"
      "  2)  [user]  robert  (email (exact))  Bob\n"
      "  3)  [instance]  Bob  (name (exact))  stopped  b.example\n"
      "  4)  [user]  rob  (username)  r@x.io\n"
      "  5)  [instance]  bob-box  (name)  running  bb.example\n"
      "  6)  [user]  bobby  (email)  x@bob.io\n"
      "\nSelect [1-6] or q to quit: ";
  struct Case {
    std::string input;
    std::string shown;  // what follows the question ("" for nothing)
    std::string error;
  };
  // Leading digits decide, so "3abc" picks 3, and blanks around the number are ignored. A
  // lower-case q, an empty line and end of input leave quietly with code 0. Everything else is an
  // error: "Q" is not q, "x1" has no leading digit, and 0 and 7 lie outside 1 to 6.
  const Case cases[] = {
      {"3abc\n", "\nID:                  i-2\nName:                Bob\n", ""},
      {"  1 \n", "\nID:                  u-2\nUsername:            BOB\n", ""},
      {"q\n", "", ""},
      {"\n", "", ""},
      {"", "", ""},  // end of input
      {"Q\n", "", "invalid choice: Q"},
      {"7\n", "", "invalid choice: 7"},
      {"0\n", "", "invalid choice: 0"},
      {"x1\n", "", "invalid choice: x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestRun run(api, Format::Table, c.input);
    Outcome o = outcomeOf([&] { commands::runFind(run.ctx, "bob", false); });
    EXPECT_EQ(o.text, c.error);
    EXPECT_EQ(o.code, c.error.empty() ? 0 : 1);
    // A prefix is enough when a hit is opened, because more detail lines follow the two given
    // here.
    EXPECT_THAT(run.out(), StartsWith(list + c.shown));
    // The prefix check alone would accept extra output, so the cases that show nothing also
    // compare the whole text.
    if (c.shown.empty()) {
      EXPECT_EQ(run.out(), list);
    }
  }
}

TEST_F(FindBench, OneHitFirstAndJson) {
  {
    TestRun run(api);
    commands::runFind(run.ctx, "bob", true);  // the top hit, without asking
    EXPECT_THAT(run.out(), StartsWith("Searching...\nID:                  u-2\nUsername:            BOB\n"));
  }
  {
    api.on("GET", kUserSearch, 200, nlohmann::json{{"users", nlohmann::json::array()}});
    api.on("GET", kInstanceSearch, 200, nlohmann::json::array({{{"id", "i-2"}, {"name", "Bob"}}}));
    TestRun run(api);
    commands::runFind(run.ctx, "bob", false);
    // The search answer holds just an id and a name. Status, server, addresses and port can come
    // only from the detail route, so this proves that the single hit was fetched, and without a
    // question.
    EXPECT_EQ(run.out(),
              "Searching...\nID:                  i-2\nName:                Bob\nStatus:              stopped\n"
              "Server:              h1\nDomain:              b.example\nPublic IP:           1.2.3.4\n"
              "IPv6:                ::1\nWeb Port:            8080\nCreated:             2024-01-01\n");
  }
  // The waiting "1" must not matter: JSON mode prints the hits as a list, with no spinner line, no
  // question and no detail view, and fields that the search left out appear as empty strings.
  TestRun json(api, Format::JSON, "1\n");
  commands::runFind(json.ctx, "bob", false);
  EXPECT_TRUE(adminJqParses(json.out()));
  EXPECT_EQ(json.out(),
            "[\n  {\n    \"type\": \"instance\",\n    \"id\": \"i-2\",\n    \"name\": \"Bob\",\n    \"detail\": \"\",\n"
            "    \"status\": \"\",\n    \"matched_on\": \"name (exact)\"\n  }\n]\n");
  // The user search still answers with an empty list from the block above, so now neither search
  // has a hit, and JSON mode prints null in place of the warning.
  api.on("GET", kInstanceSearch, 200, nlohmann::json::array());
  TestRun none(api, Format::JSON);
  commands::runFind(none.ctx, "bob", false);
  EXPECT_EQ(none.out(), "null\n");
}

}  // namespace
}  // namespace vandu::admintest
