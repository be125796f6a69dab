// The caller's referral link and team: the request every operation sends, the decoded answers
// and the texts of decoding failures.
#include "api/teams.hpp"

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

// Exercises the referral and team operations through a Client talking to a FakeAPI, in three
// passes: the requests sent, the records decoded from good answers, and the error text for a
// broken one. Decoding happens inside the call, so a bad answer surfaces as an exception from the
// operation itself. The first pass lets sent::expectSent set up the routes; the other two register
// their own before calling. The monthly cap needs the most care, since an absent key, null and a
// number are kept apart.
class TeamsTest : public ::testing::Test {
 protected:
  bench::UserEnv u;
  FakeAPI api;
  Client client{api.url(), "k-1"};
};

TEST_F(TeamsTest, EveryOperationSendsItsRequest) {
  // The two cap operations send std::nullopt differently: an invitation leaves monthly_cap_eur
  // out, while a member update writes null to remove the cap. A cap of 0 is neither and goes out
  // as 0. The argument is in euros: 25 travels as 25, not as 2500.
  const std::vector<Case> cases = {
      {"referral", [](Client& c) { GetMyReferral(c); }, "GET", "/api/v1/me/referral"},
      {"team", [](Client& c) { GetMyTeam(c); }, "GET", "/api/v1/me/team"},
      {"members", [](Client& c) { GetMyTeamMembers(c); }, "GET", "/api/v1/me/team/members"},
      {"invitations", [](Client& c) { GetMyTeamInvitations(c); }, "GET",
       "/api/v1/me/team/invitations"},
      {"invite without cap", [](Client& c) { CreateMyTeamInvitation(c, "b@x.io", std::nullopt); },
       "POST", "/api/v1/me/team/invitations", "", R"({"email":"b@x.io"})"},
      {"invite with cap 0", [](Client& c) { CreateMyTeamInvitation(c, "b@x.io", 0); }, "POST",
       "/api/v1/me/team/invitations", "", R"({"email":"b@x.io","monthly_cap_eur":0})"},
      {"revoke", [](Client& c) { RevokeMyTeamInvitation(c, "inv/1"); }, "DELETE",
       "/api/v1/me/team/invitations/inv%2F1"},
      {"cap removed", [](Client& c) { UpdateMyTeamMemberCap(c, "u-2", std::nullopt); }, "PATCH",
       "/api/v1/me/team/members/u-2", "", R"({"monthly_cap_eur":null})"},
      {"cap 25", [](Client& c) { UpdateMyTeamMemberCap(c, "u-2", 25); }, "PATCH",
       "/api/v1/me/team/members/u-2", "", R"({"monthly_cap_eur":25})"},
  };
  // The rows keep the default reply {}, so this also shows that the operations accept an empty
  // object; expectSent reports an exception as a failure.
  for (const auto& c : cases) sent::expectSent(api, client, c);
}

TEST_F(TeamsTest, AnswersDecode) {
  api.on("GET", "/api/v1/me/referral", 200,
         R"({"url":"https://example.com/r/abc","token":"abc","expires_at":"2026-12-31",)"
         R"("claimed_count":2,"earned_cents":1000,"earned_eur":10,"referrer_reward":"10 EUR",)"
         R"("invitee_reward":"5 EUR"})");
  ReferralSummary r = GetMyReferral(client);
  EXPECT_EQ(r.ClaimedCount, 2);
  EXPECT_EQ(r.InviteeReward, "5 EUR");

  // Used twice: embedded in the members answer, then compared with the re-encoded record. Its key
  // order and spacing therefore have to match what toJSONText writes, and the null cap has to come
  // out as null again.
  const std::string team =
      R"({"id":"t-1","slug":"acme","name":"Acme","personal":false,"multi_member":true,)"
      R"("started":true,"role":"owner","member_count":2,"ai_budget_cents":5000,)"
      R"("ai_budget_eur":50,"default_member_monthly_cap_cents":null,"has_payment_method":true})";
  api.on("GET", "/api/v1/me/team/members", 200,
         R"({"team":)" + team +
             R"(,"members":[{"user_id":"u-1","username":"ann","email":"a@x.io","role":"owner",)"
             R"("monthly_cap_cents":null,"monthly_cap_eur":null,"month_to_date_spent_cents":120,)"
             R"("month_to_date_spent_eur":1.2,"cap_reached":false},{"user_id":"u-2","username":"bo",)"
             R"("role":"member","monthly_cap_cents":2500,"monthly_cap_eur":25,"cap_reached":true}]})");
  // The second member arrives without an email or the month-to-date keys and still decodes; absent
  // keys are no error here.
  TeamMembersResponse m = GetMyTeamMembers(client);
  EXPECT_FALSE(m.Team.DefaultMemberMonthlyCapCents.has_value());
  EXPECT_EQ(base::toJSONText(m.Team), team);
  // Members may be unset, so this has to stop the test before the dereferences below.
  ASSERT_TRUE(m.Members);
  ASSERT_EQ(m.Members->size(), 2u);
  EXPECT_FALSE((*m.Members)[0].MonthlyCapCents.has_value());
  EXPECT_EQ((*m.Members)[1].MonthlyCapCents, std::optional<std::int64_t>(2500));
  EXPECT_EQ((*m.Members)[1].MonthlyCapEUR, std::optional<double>(25));
  EXPECT_TRUE((*m.Members)[1].CapReached);

  api.on("POST", "/api/v1/me/team/invitations", 200,
         R"({"invitation":{"id":"inv-1","email":"b@x.io","monthly_cap_cents":2500,)"
         R"("monthly_cap_eur":25,"expires_at":"2026-06-01","created_at":"2026-05-20",)"
         R"("status":"pending"},"message":"Invitation sent"})");
  // The reply is fixed, so the 25 passed here has no bearing on what is decoded; the table above
  // covers the request side.
  TeamInviteCreateResponse inv = CreateMyTeamInvitation(client, "b@x.io", 25);
  EXPECT_EQ(inv.Invitation.Status, "pending");
  EXPECT_EQ(inv.Message, "Invitation sent");

  api.on("PATCH", "/api/v1/me/team/members/u-2", 200,
         R"({"user_id":"u-2","username":"bo","monthly_cap_cents":null,"monthly_cap_eur":null,)"
         R"("message":"Cap removed"})");
  TeamCapUpdateResponse cap = UpdateMyTeamMemberCap(client, "u-2", std::nullopt);
  EXPECT_FALSE(cap.MonthlyCapCents.has_value());
  EXPECT_EQ(cap.Message, "Cap removed");
}

TEST_F(TeamsTest, AnswersThatDoNotDecodeNameTheOperation) {
  struct Bad {
    std::function<void(Client&)> call;
    std::string method;
    std::string path;
    std::string want;
  };
  // The last column is just the prefix; the check appends the parser's text, so the revoke row
  // expects "parse revoke: unexpected end of JSON input".
  const std::vector<Bad> cases = {
      {[](Client& c) { GetMyReferral(c); }, "GET", "/api/v1/me/referral", "parse referral: "},
      {[](Client& c) { GetMyTeam(c); }, "GET", "/api/v1/me/team", "parse team summary: "},
      {[](Client& c) { GetMyTeamMembers(c); }, "GET", "/api/v1/me/team/members",
       "parse team members: "},
      {[](Client& c) { GetMyTeamInvitations(c); }, "GET", "/api/v1/me/team/invitations",
       "parse team invitations: "},
      {[](Client& c) { CreateMyTeamInvitation(c, "b@x.io", std::nullopt); }, "POST",
       "/api/v1/me/team/invitations", "parse invite create: "},
      {[](Client& c) { RevokeMyTeamInvitation(c, "i"); }, "DELETE", "/api/v1/me/team/invitations/i",
       "parse revoke: "},
      {[](Client& c) { UpdateMyTeamMemberCap(c, "u", 1); }, "PATCH", "/api/v1/me/team/members/u",
       "parse cap update: "},
  };
  for (const auto& c : cases) {
    api.clearRoutes();
    // Status 200 with a cut-off object, so that the call fails in decoding and not over an HTTP
    // error.
    api.on(c.method, c.path, 200, "{");
    EXPECT_EQ(errorOf([&] { c.call(client); }), c.want + "unexpected end of JSON input") << c.path;
  }
}

}  // namespace
}  // namespace vandu::api
