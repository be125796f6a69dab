/*
 * Calls the referral and team endpoints and turns each answer into its typed record. Every
 * function follows one path: the client sends the request, and parseAnswer decodes the returned
 * body or throws with a short label in front. Only the invitation and cap calls build a JSON body,
 * and they treat an absent cap differently.
 */
#include "api/teams.hpp"

#include <nlohmann/json.hpp>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in teams.hpp.
VANDU_JSON_CODEC(ReferralSummary)
VANDU_JSON_CODEC(TeamSummary)
VANDU_JSON_CODEC(TeamMember)
VANDU_JSON_CODEC(TeamMembersResponse)
VANDU_JSON_CODEC(TeamInvitation)
VANDU_JSON_CODEC(TeamInvitationsResponse)
VANDU_JSON_CODEC(TeamInviteCreateResponse)
VANDU_JSON_CODEC(TeamMessageResponse)
VANDU_JSON_CODEC(TeamCapUpdateResponse)

ReferralSummary GetMyReferral(Client& c) {
  // The request runs while the arguments are evaluated, outside parseAnswer's try block, so a
  // failed request keeps its own error and only a decoding failure gains "parse referral: ".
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
  // Tests presence, not value: a cap of 0 is still sent.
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
  // Starting from null keeps the key in the body either way; dropping it would lose the request to
  // remove the cap.
  nlohmann::json body{{"monthly_cap_eur", nullptr}};
  if (monthlyCapEUR) body["monthly_cap_eur"] = *monthlyCapEUR;
  return parseAnswer<TeamCapUpdateResponse>(
      c.Patch(apiPath("/api/v1/me/team/members/{}", userID), body), "parse cap update");
}

}  // namespace vandu::api
