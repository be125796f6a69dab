#include "api/teams.hpp"

#include <nlohmann/json.hpp>

#include "api/paths.hpp"

namespace vandu::api {

ReferralSummary GetMyReferral(Client& c) {
  return parseAnswer<ReferralSummary>(c.Get("/api/v1/me/referral"), "parse referral");
}

TeamSummary GetMyTeam(Client& c) {
  return parseAnswer<TeamSummary>(c.Get("/api/v1/me/team"), "parse team summary");
}

TeamMembersResponse GetMyTeamMembers(Client& c) {
  return parseAnswer<TeamMembersResponse>(c.Get("/api/v1/me/team/members"), "parse team members");
}

TeamInvitationsResponse GetMyTeamInvitations(Client& c) {
  return parseAnswer<TeamInvitationsResponse>(c.Get("/api/v1/me/team/invitations"),
                                              "parse team invitations");
}

TeamInviteCreateResponse CreateMyTeamInvitation(Client& c, std::string_view email,
                                                std::optional<std::int64_t> monthlyCapEUR) {
  nlohmann::json body{{"email", std::string(email)}};
  if (monthlyCapEUR) body["monthly_cap_eur"] = *monthlyCapEUR;
  return parseAnswer<TeamInviteCreateResponse>(c.Post("/api/v1/me/team/invitations", body),
                                               "parse invite create");
}

TeamMessageResponse RevokeMyTeamInvitation(Client& c, std::string_view invitationID) {
  return parseAnswer<TeamMessageResponse>(
      c.Delete(apiPath("/api/v1/me/team/invitations/{}", invitationID)), "parse revoke");
}

TeamCapUpdateResponse UpdateMyTeamMemberCap(Client& c, std::string_view userID,
                                            std::optional<std::int64_t> monthlyCapEUR) {
  nlohmann::json body{{"monthly_cap_eur", nullptr}};
  if (monthlyCapEUR) body["monthly_cap_eur"] = *monthlyCapEUR;
  return parseAnswer<TeamCapUpdateResponse>(
      c.Patch(apiPath("/api/v1/me/team/members/{}", userID), body), "parse cap update");
}

}  // namespace vandu::api
