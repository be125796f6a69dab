// The caller's own referral link and team: the team summary, its members and their monthly caps,
// and the invitations, under /api/v1/me/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The caller's own referral link.
struct ReferralSummary {
  std::string URL{};
  std::string Token{};
  // Held as the text received; nothing in this record reads it as a time.
  std::string ExpiresAt{};
  std::int64_t ClaimedCount = 0;
  // Earnings come twice, as whole cents here and as euros in EarnedEUR, so 5 euros is 500 here and
  // 5.0 there. They are separate JSON members and neither is derived from the other here; sums are
  // exact only in cents.
  std::int64_t EarnedCents = 0;
  double EarnedEUR = 0;
  std::string ReferrerReward{};
  std::string InviteeReward{};
};
// Ties each member to its JSON key; the matching codec line is in teams.cpp. A new member needs an
// entry here too, or nothing links it to the answer.
VANDU_JSON_RECORD(ReferralSummary, field(&ReferralSummary::URL, "url"),
                  field(&ReferralSummary::Token, "token"),
                  field(&ReferralSummary::ExpiresAt, "expires_at"),
                  field(&ReferralSummary::ClaimedCount, "claimed_count"),
                  field(&ReferralSummary::EarnedCents, "earned_cents"),
                  field(&ReferralSummary::EarnedEUR, "earned_eur"),
                  field(&ReferralSummary::ReferrerReward, "referrer_reward"),
                  field(&ReferralSummary::InviteeReward, "invitee_reward"))

// The caller's team.
struct TeamSummary {
  // This record is used on its own by GetMyTeam and nested in TeamMembersResponse, so a change to
  // its members or keys reaches both answers.
  std::string ID{};
  std::string Slug{};
  std::string Name{};
  bool Personal = false;
  bool MultiMember = false;
  bool Started = false;
  std::string Role{};  // the caller's role in the team
  std::int64_t MemberCount = 0;
  // In cents, with the euro form next to it: a budget of 12.50 euros is 1250 here and 12.5 there.
  std::int64_t AIBudgetCents = 0;
  double AIBudgetEUR = 0;
  // Being optional, it keeps a cap of 0 cents apart from no cap; test for a value before reading
  // it.
  std::optional<std::int64_t> DefaultMemberMonthlyCapCents{};  // none: no default cap
  bool HasPaymentMethod = false;
};
VANDU_JSON_RECORD(TeamSummary, field(&TeamSummary::ID, "id"), field(&TeamSummary::Slug, "slug"),
                  field(&TeamSummary::Name, "name"), field(&TeamSummary::Personal, "personal"),
                  field(&TeamSummary::MultiMember, "multi_member"),
                  field(&TeamSummary::Started, "started"), field(&TeamSummary::Role, "role"),
                  field(&TeamSummary::MemberCount, "member_count"),
                  field(&TeamSummary::AIBudgetCents, "ai_budget_cents"),
                  field(&TeamSummary::AIBudgetEUR, "ai_budget_eur"),
                  field(&TeamSummary::DefaultMemberMonthlyCapCents,
                        "default_member_monthly_cap_cents"),
                  field(&TeamSummary::HasPaymentMethod, "has_payment_method"))

struct TeamMember {
  std::string UserID{};
  std::string Username{};
  std::string Email{};
  std::string Role{};
  // Answers give caps in cents, while the requests below send whole euros: a cap sent as 25
  // corresponds to 2500 here. Convert before comparing the two.
  std::optional<std::int64_t> MonthlyCapCents{};  // none: no cap
  // Optional in its own right; nothing here ties it to MonthlyCapCents, so check whichever of the
  // two is read.
  std::optional<double> MonthlyCapEUR{};
  std::int64_t MonthToDateSpentCents = 0;
  double MonthToDateSpentEUR = 0;
  // Taken from the answer's "cap_reached", not worked out here from the spending and the cap.
  bool CapReached = false;
};
VANDU_JSON_RECORD(TeamMember, field(&TeamMember::UserID, "user_id"),
                  field(&TeamMember::Username, "username"), field(&TeamMember::Email, "email"),
                  field(&TeamMember::Role, "role"),
                  field(&TeamMember::MonthlyCapCents, "monthly_cap_cents"),
                  field(&TeamMember::MonthlyCapEUR, "monthly_cap_eur"),
                  field(&TeamMember::MonthToDateSpentCents, "month_to_date_spent_cents"),
                  field(&TeamMember::MonthToDateSpentEUR, "month_to_date_spent_eur"),
                  field(&TeamMember::CapReached, "cap_reached"))

struct TeamMembersResponse {
  TeamSummary Team{};
  // Has three states: none, an empty list and a filled one. Check for a value before looping,
  // since dereferencing an empty optional is undefined behaviour.
  std::optional<std::vector<TeamMember>> Members{};
};
VANDU_JSON_RECORD(TeamMembersResponse, field(&TeamMembersResponse::Team, "team"),
                  field(&TeamMembersResponse::Members, "members"))

struct TeamInvitation {
  // The same record serves the invitation list and the answer to creating one, so its keys have to
  // fit both.
  std::string ID{};
  std::string Email{};
  std::optional<std::int64_t> MonthlyCapCents{};
  std::optional<double> MonthlyCapEUR{};
  std::string ExpiresAt{};
  std::string CreatedAt{};
  // Plain text rather than an enum, so a status this code has not met can still be stored.
  std::string Status{};
};
VANDU_JSON_RECORD(TeamInvitation, field(&TeamInvitation::ID, "id"),
                  field(&TeamInvitation::Email, "email"),
                  field(&TeamInvitation::MonthlyCapCents, "monthly_cap_cents"),
                  field(&TeamInvitation::MonthlyCapEUR, "monthly_cap_eur"),
                  field(&TeamInvitation::ExpiresAt, "expires_at"),
                  field(&TeamInvitation::CreatedAt, "created_at"),
                  field(&TeamInvitation::Status, "status"))

struct TeamInvitationsResponse {
  // The list sits under a key of an enclosing object, not at the top level of the answer. As with
  // Members, test for a value first.
  std::optional<std::vector<TeamInvitation>> Invitations{};
};
VANDU_JSON_RECORD(TeamInvitationsResponse,
                  field(&TeamInvitationsResponse::Invitations, "invitations"))

struct TeamInviteCreateResponse {
  // Held by value, unlike the optional lists, so there is no presence to test; its own texts start
  // out empty.
  TeamInvitation Invitation{};
  std::string Message{};
};
VANDU_JSON_RECORD(TeamInviteCreateResponse,
                  field(&TeamInviteCreateResponse::Invitation, "invitation"),
                  field(&TeamInviteCreateResponse::Message, "message"))

struct TeamMessageResponse {
  // Revoking yields only this text, so a caller that shows the remaining invitations has to ask
  // for them again.
  std::string Message{};
};
VANDU_JSON_RECORD(TeamMessageResponse, field(&TeamMessageResponse::Message, "message"))

struct TeamCapUpdateResponse {
  // A flat record with just the member's identity and cap. Spending and CapReached are not part of
  // it; GetMyTeamMembers supplies those.
  std::string UserID{};
  std::string Username{};
  // None and 0 cents remain distinct here too, which matters after a call that removes the cap.
  std::optional<std::int64_t> MonthlyCapCents{};
  std::optional<double> MonthlyCapEUR{};
  std::string Message{};
};
VANDU_JSON_RECORD(TeamCapUpdateResponse, field(&TeamCapUpdateResponse::UserID, "user_id"),
                  field(&TeamCapUpdateResponse::Username, "username"),
                  field(&TeamCapUpdateResponse::MonthlyCapCents, "monthly_cap_cents"),
                  field(&TeamCapUpdateResponse::MonthlyCapEUR, "monthly_cap_eur"),
                  field(&TeamCapUpdateResponse::Message, "message"))

ReferralSummary GetMyReferral(Client& c);
// The returned record owns its strings, so it may outlive the answer body it was decoded from.
TeamSummary GetMyTeam(Client& c);
// Sends a single GET without a page number, so the result holds just what that one answer
// contains.
TeamMembersResponse GetMyTeamMembers(Client& c);
TeamInvitationsResponse GetMyTeamInvitations(Client& c);
// Body {"email": …} plus "monthly_cap_eur" (whole euros) only when a cap is given.
TeamInviteCreateResponse CreateMyTeamInvitation(Client& c, std::string_view email,
                                                std::optional<std::int64_t> monthlyCapEUR);
// The invitation's id fills one escaped path segment; the team is not named, since the path lies
// under /me/.
TeamMessageResponse RevokeMyTeamInvitation(Client& c, std::string_view invitationID);
// Body {"monthly_cap_eur": cap in whole euros}, or null when none is given (removes the cap).
TeamCapUpdateResponse UpdateMyTeamMemberCap(Client& c, std::string_view userID,
                                            std::optional<std::int64_t> monthlyCapEUR);

}  // namespace vandu::api
