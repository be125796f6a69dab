// `vandu team` through the real program against the fake service API: the printed lines and
// JSON, the requests sent (with the cap flag's "given" rule), and the exit codes of failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using nlohmann::json;

// Runs team subcommands as a whole program against a fake service and checks output, exit codes
// and recorded requests. Each test builds a bench whose constructor registers healthy answers,
// then re-registers an answer under the same method and path when it needs a different one. The
// program's next run gets the new answer, so a change must come before the run it is meant for.
// The two fixtures below feed both the answers and the expected text, so changing a number in them
// changes the printed lines as well.
const json kTeamSummary = {{"id", "t1"},
                           {"slug", "acme"},
                           {"name", "Acme"},
                           {"role", "owner"},
                           {"member_count", 3},
                           {"ai_budget_eur", 12.346},
                           {"default_member_monthly_cap_cents", 7550},
                           {"has_payment_method", true}};

// alice has no cap; the id of the second member equals, lower-cased, the third member's name,
// so the list's order decides which one `cap` picks.
const json kTeamMembers = {
    {"team", kTeamSummary},
    {"members",
     {{{"user_id", "u-1"}, {"username", "Alice"}, {"role", "owner"}, {"monthly_cap_eur", nullptr},
       {"month_to_date_spent_eur", 1.5}, {"cap_reached", false}},
      {{"user_id", "bob"}, {"username", "robert"}, {"role", "member"}, {"monthly_cap_eur", 75.5},
       {"month_to_date_spent_eur", 75.5}, {"cap_reached", true}},
      {{"user_id", "u-3"}, {"username", "BOB"}, {"role", "member"}, {"monthly_cap_eur", 0},
       {"month_to_date_spent_eur", 0}, {"cap_reached", false}}}}};

// The client is built from the fake API, so `api` must stay declared before `cli`: members are
// initialised in declaration order and destroyed in reverse. The PATCH answer uses a wildcard, so
// a request for any member id succeeds, and tests must check the recorded path to learn which
// member was picked.
struct TeamBench {
  FakeAPI api;
  CliRunner cli{api};
  TeamBench() {
    api.on("GET", "/api/v1/me/team", 200, kTeamSummary);
    api.on("GET", "/api/v1/me/team/members", 200, kTeamMembers);
    api.on("PATCH", "/api/v1/me/team/members/*", 200, json{{"user_id", "x"}, {"message", "Cap updated"}});
  }
  // Takes the arguments by value because it puts --no-color in front of them; the expected texts
  // are compared as plain text without colour codes.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-color");
    return cli.run(args);
  }
};

TEST(TeamCommand, ShowPrintsTheSummaryWithTheDefaultCapCutToWholeEuros) {
  TeamBench b;
  RunResult r = b.run({"team", "show"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The two amounts are treated differently: the balance 12.346 is rounded to two decimals,
  // €12.35, while the cap of 7550 cents loses its 50 cents and prints as €75.
  EXPECT_EQ(r.out,
            "  Team:          Acme (slug: acme)\n"
            "  Your role:     owner\n"
            "  Members:       3\n"
            "  Balance:       €12.35\n"
            "  Payment method: yes\n"
            "  Default cap:   €75/month\n");

  json noCap = kTeamSummary;
  noCap["default_member_monthly_cap_cents"] = nullptr;
  noCap["has_payment_method"] = false;
  b.api.on("GET", "/api/v1/me/team", 200, noCap);
  r = b.run({"team", "show"});
  EXPECT_THAT(r.out, ::testing::HasSubstr("  Payment method: no\n  Default cap:   none\n"));

  r = b.run({"-o", "json", "team", "show"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const json j = r.json();
  // JSON output keeps the service's null, where the text output above turns it into the word
  // "none".
  EXPECT_TRUE(j["default_member_monthly_cap_cents"].is_null());
  EXPECT_EQ(j["slug"], "acme");
  // Record order, not sorted: id comes before slug and name.
  EXPECT_LT(r.out.find("\"id\""), r.out.find("\"slug\""));
  // This pair is the one that tells the orders apart, since sorted keys would put name before
  // slug, while id comes first either way. The raw output is searched because nlohmann's default
  // json type sorts object keys on parsing, so `j` cannot show the order.
  EXPECT_LT(r.out.find("\"slug\""), r.out.find("\"name\""));
}

TEST(TeamCommand, MembersTableAndFooter) {
  TeamBench b;
  RunResult r = b.run({"team", "members"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Here a cap is rounded to whole euros, 75.5 giving €76, unlike the cents value that `show` cuts
  // to €75. A null cap prints a dash, but 0 is a real cap and prints €0. CAPPED? follows the
  // service's cap_reached: BOB has spent 0 of a cap of 0 and still gets a blank.
  EXPECT_EQ(r.out,
            "USERNAME  ROLE    CAP  MTD SPEND  CAPPED?  \n"
            "Alice     owner   —    €1.50               \n"
            "robert    member  €76  €75.50     YES      \n"
            "BOB       member  €0   €0.00               \n"
            "\n3 member(s) on team Acme (€12.35 balance)\n");

  // A null member list counts as an empty one in the table, giving the header and a count of 0,
  // but the JSON output passes the null through.
  b.api.on("GET", "/api/v1/me/team/members", 200, json{{"team", kTeamSummary}, {"members", nullptr}});
  r = b.run({"team", "members"});
  EXPECT_EQ(r.out, "USERNAME  ROLE  CAP  MTD SPEND  CAPPED?  \n\n0 member(s) on team Acme (€12.35 balance)\n");
  r = b.run({"-o", "json", "team", "members"});
  EXPECT_TRUE(r.json()["members"].is_null()) << r;
}

TEST(TeamCommand, CapResolvesTheMemberAndSendsTheAmount) {
  struct Case {
    std::vector<std::string> args;
    std::string userID;  // "" when no change may be sent
    json sent;
    // Compared with the end of standard error, without the line end, which the loop adds. Empty
    // for the accepted cases.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"alice", "75"}, "u-1", 75, ""},
      {{"ALICE", "0"}, "u-1", 0, ""},
      {{"alice", "NONE"}, "u-1", nullptr, ""},
      {{"alice", "Null"}, "u-1", nullptr, ""},
      {{"alice", "clear"}, "u-1", nullptr, ""},
      // "bob" is the second member's id and the third member's name: the second comes first.
      {{"bob", "10"}, "bob", 10, ""},
      {{"u-3", "10"}, "u-3", 10, ""},
      {{"alice", "-1"}, "", nullptr, "invalid amount \"-1\" (must be a non-negative integer or 'none')"},
      {{"alice", "7.5"}, "", nullptr, "invalid amount \"7.5\" (must be a non-negative integer or 'none')"},
      {{"alice", "lots"}, "", nullptr, "invalid amount \"lots\" (must be a non-negative integer or 'none')"},
      // Eighteen digits still fit the service's integer; nineteen could wrap around.
      {{"alice", "999999999999999999"}, "u-1", 999999999999999999LL, ""},
      {{"alice", "9999999999999999999"}, "", nullptr,
       "invalid amount \"9999999999999999999\" (must be a non-negative integer or 'none')"},
      {{"ali", "5"}, "", nullptr, "no member matched \"ali\" on this team"},
  };
  TeamBench b;
  for (const auto& c : cases) {
    // Drops the requests recorded so far, so the counts below belong to this case alone. The
    // answers registered by the constructor still serve the cases that follow.
    b.api.clear();
    // "--" lets an amount such as -1 reach the command instead of the flag parser.
    std::vector<std::string> args = {"team", "cap", "--"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = b.run(args);
    const std::string label = c.args[0] + " " + c.args[1];
    std::size_t teamRequests = 0;
    // Adds 1 for each path under the team prefix, so a request to any other path does not disturb
    // the count.
    for (const auto& req : b.api.requests()) teamRequests += req.path.starts_with("/api/v1/me/team");
    if (c.userID.empty()) {
      EXPECT_EQ(r.exitCode, 1) << label << r;
      EXPECT_THAT(r.err, ::testing::EndsWith(c.err + "\n")) << label;
      // A bad amount is refused before any request; an unknown member after the lookup alone.
      EXPECT_EQ(teamRequests, c.err.starts_with("invalid amount") ? 0u : 1u) << label;
      EXPECT_EQ(b.api.count("PATCH", "/api/v1/me/team/members/*"), 0u) << label;
      continue;
    }
    EXPECT_EQ(b.api.count("GET", "/api/v1/me/team/members"), 1u) << label;
    // Stops the test on failure, because the checks below need a PATCH to have been recorded.
    ASSERT_EQ(r.exitCode, 0) << label << r;
    EXPECT_EQ(r.out, "Cap updated\n");
    const auto sent = b.api.last("PATCH", "/api/v1/me/team/members/*");
    // The path must carry the resolved id, not the word typed: "alice" becomes u-1.
    EXPECT_EQ(sent.path, "/api/v1/me/team/members/" + c.userID) << label;
    // Comparing the whole body also proves that clearing a cap sends the key with an explicit null
    // instead of leaving the key out.
    EXPECT_EQ(sent.json(), (json{{"monthly_cap_eur", c.sent}})) << label;
  }
}

TEST(TeamCommand, InviteSendsTheCapOnlyWhenGiven) {
  TeamBench b;
  json answer = {{"invitation",
                  {{"id", "inv-12345678-abcd"}, {"email", "x@y.z"}, {"monthly_cap_eur", nullptr},
                   {"expires_at", "2026-03-07T14:05:00Z"}, {"status", "pending"}}},
                 {"message", "Invitation sent to x@y.z"}};
  b.api.on("POST", "/api/v1/me/team/invitations", 200, answer);

  RunResult r = b.run({"team", "invite", "x@y.z"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The whole body is compared, so a monthly_cap_eur key sent without --cap, even as null, would
  // fail here.
  EXPECT_EQ(b.api.last("POST", "/api/v1/me/team/invitations").json(), (json{{"email", "x@y.z"}}));
  EXPECT_EQ(r.out,
            "Invitation sent to x@y.z\n"
            "  Invitation ID: inv-12345678-abcd\n"
            "  Expires:       2026-03-07T14:05:00Z\n"
            "  Monthly cap:   team default\n");

  answer["invitation"]["monthly_cap_eur"] = 0;
  b.api.on("POST", "/api/v1/me/team/invitations", 200, answer);
  // Zero is the telling value: a check for a non-zero cap would drop it, yet it must be sent and
  // must print as €0, not as the team default.
  r = b.run({"team", "invite", "x@y.z", "--cap", "0"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.last("POST", "/api/v1/me/team/invitations").json(), (json{{"email", "x@y.z"}, {"monthly_cap_eur", 0}}));
  EXPECT_THAT(r.out, ::testing::EndsWith("  Monthly cap:   €0\n"));

  r = b.run({"-o", "json", "team", "invite", "x@y.z", "--cap", "20"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.last("POST", "/api/v1/me/team/invitations").json()["monthly_cap_eur"], 20);
  EXPECT_EQ(r.json()["invitation"]["id"], "inv-12345678-abcd");
}

TEST(TeamCommand, InvitesListAndRevokeAsItsOwnLevel) {
  TeamBench b;
  b.api.on("GET", "/api/v1/me/team/invitations", 200, json{{"invitations", json::array()}});
  RunResult r = b.run({"team", "invites"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "No pending invitations.\n");
  r = b.run({"-o", "json", "team", "invites"});
  EXPECT_EQ(r.json(), (json{{"invitations", json::array()}})) << r;

  b.api.on("GET", "/api/v1/me/team/invitations", 200,
           json{{"invitations",
                 {{{"id", "abcdef123456"}, {"email", "a@b.c"}, {"monthly_cap_eur", 5}, {"expires_at", "soon"},
                   {"status", "pending"}},
                  {{"id", "short"}, {"email", "d@e.f"}, {"monthly_cap_eur", nullptr}, {"expires_at", "later"},
                   {"status", "pending"}}}}});
  r = b.run({"team", "invites"});
  // The table shows the first eight characters of an id, abcdef123456 becoming abcdef12, and
  // leaves a shorter id whole. The revoke below is given the full id, which must reach the path
  // unchanged.
  EXPECT_EQ(r.out,
            "ID        EMAIL  CAP  EXPIRES  STATUS   \n"
            "abcdef12  a@b.c  €5   soon     pending  \n"
            "short     d@e.f  —    later    pending  \n"
            "\n2 pending invitation(s)\n");

  b.api.on("DELETE", "/api/v1/me/team/invitations/*", 200, json{{"message", "Invitation revoked"}});
  r = b.run({"team", "invites", "revoke", "abcdef123456"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Invitation revoked\n");
  EXPECT_EQ(b.api.last("DELETE", "/api/v1/me/team/invitations/*").path, "/api/v1/me/team/invitations/abcdef123456");

  // revoke takes exactly one argument, and invites none: both refused before any request.
  b.api.clear();
  EXPECT_EQ(b.run({"team", "invites", "revoke"}).exitCode, 1);
  EXPECT_EQ(b.run({"team", "show", "extra"}).exitCode, 1);
  // rfind with position 0 matches only at the start of the path, so npos means that the request
  // lies outside the team prefix.
  for (const auto& req : b.api.requests()) EXPECT_EQ(req.path.rfind("/api/v1/me/team", 0), std::string::npos) << req.line();
}

TEST(TeamCommand, ServiceRefusalsEndWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path, context;
  };
  // The order matters, because a failing answer stays registered after its case, except for the
  // member list. The PATCH case needs that list healthy to resolve alice to u-1 before it can fail
  // at the update. The last case fails at the lookup, so the PATCH answer still broken by then is
  // not reached.
  const std::vector<Case> cases = {
      {{"team", "show"}, "GET", "/api/v1/me/team", "get team"},
      {{"team", "members"}, "GET", "/api/v1/me/team/members", "get members"},
      {{"team", "invite", "a@b.c"}, "POST", "/api/v1/me/team/invitations", "invite"},
      {{"team", "invites"}, "GET", "/api/v1/me/team/invitations", "list invitations"},
      {{"team", "invites", "revoke", "i1"}, "DELETE", "/api/v1/me/team/invitations/i1", "revoke"},
      {{"team", "cap", "alice", "5"}, "PATCH", "/api/v1/me/team/members/u-1", "update cap"},
      {{"team", "cap", "alice", "5"}, "GET", "/api/v1/me/team/members", "look up team members"},
  };
  // Pairs of HTTP status and expected exit code: 401 and 403 share 2, while 404 and 422 have their
  // own. Arguments refused by the program itself end with 1 in the tests above.
  const std::vector<std::pair<int, int>> statuses = {{401, 2}, {403, 2}, {404, 3}, {422, 4}};
  TeamBench b;
  for (const auto& c : cases) {
    for (const auto& [status, code] : statuses) {
      b.api.on(c.method, c.path, status, json{{"error", "nope"}});
      RunResult r = b.run(c.args);
      EXPECT_EQ(r.exitCode, code) << c.context << " " << status << r;
      // The error text joins the step that failed, the status and the service's own "error" field,
      // for example "get team: HTTP 404: nope".
      EXPECT_THAT(r.err, ::testing::HasSubstr(c.context + ": HTTP " + std::to_string(status) + ": nope"))
          << c.context;
    }
    // Put the healthy answers back for the next case.
    b.api.on("GET", "/api/v1/me/team/members", 200, kTeamMembers);
  }
}

}  // namespace
}  // namespace vandu::commands
