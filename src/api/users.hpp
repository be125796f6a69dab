// Staff administration of user accounts and the waitlist: the records the service sends for an
// account, the create and update bodies, and the typed operations under /api/v1/admin/users and
// /api/v1/admin/waitlist_entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

struct UserSavings {
  double EUR = 0;
  double Hours = 0;
  std::int64_t TotalLOC = 0;
};
VANDU_JSON_RECORD(UserSavings, field(&UserSavings::EUR, "eur"), field(&UserSavings::Hours, "hours"),
                  field(&UserSavings::TotalLOC, "total_loc"))

struct InstanceSavings {
  double EUR = 0;
  double Hours = 0;
};
VANDU_JSON_RECORD(InstanceSavings, field(&InstanceSavings::EUR, "eur"),
                  field(&InstanceSavings::Hours, "hours"))

struct UserInstance {
  std::string ID{};
  std::string Name{};
  std::string Status{};
  std::int64_t LinesOfCode = 0;
  std::int64_t CodeFilesCount = 0;
  std::optional<InstanceSavings> Savings{};
};
VANDU_JSON_RECORD(UserInstance, field(&UserInstance::ID, "id"), field(&UserInstance::Name, "name"),
                  field(&UserInstance::Status, "status"),
                  field(&UserInstance::LinesOfCode, "lines_of_code"),
                  field(&UserInstance::CodeFilesCount, "code_files_count"),
                  field(&UserInstance::Savings, "savings", omitEmpty))

// One account as the staff endpoints return it.
struct User {
  std::string ID{};
  std::string Username{};
  std::string Email{};
  bool AllowByop = false;
  std::string CreatedAt{};
  bool IsAdmin = false;
  std::int64_t MaxInstances = 0;
  bool ShowAdvancedSettings = false;
  std::optional<double> AiMarginPercent{};  // none: the account has no margin of its own
  double EffectiveAiMarginPercent = 0;
  bool Grandfathered = false;
  std::int64_t InstanceCount = 0;
  std::optional<UserSavings> Savings{};
  std::vector<UserInstance> Instances{};
  std::string UserState{};
  std::string FreeAccessUntil{};
  bool HasPayment = false;
  std::string ReferralURL{};
};
VANDU_JSON_RECORD(User, field(&User::ID, "id"), field(&User::Username, "username"),
                  field(&User::Email, "email"), field(&User::AllowByop, "allow_byop"),
                  field(&User::CreatedAt, "created_at"), field(&User::IsAdmin, "is_admin"),
                  field(&User::MaxInstances, "max_instances"),
                  field(&User::ShowAdvancedSettings, "show_advanced_settings"),
                  field(&User::AiMarginPercent, "ai_margin_percent"),
                  field(&User::EffectiveAiMarginPercent, "effective_ai_margin_percent"),
                  field(&User::Grandfathered, "grandfathered"),
                  field(&User::InstanceCount, "instance_count"),
                  field(&User::Savings, "savings", omitEmpty),
                  field(&User::Instances, "instances", omitEmpty),
                  field(&User::UserState, "user_state", omitEmpty),
                  field(&User::FreeAccessUntil, "free_access_until", omitEmpty),
                  field(&User::HasPayment, "has_payment", omitEmpty),
                  field(&User::ReferralURL, "referral_url", omitEmpty))

// Answer of the user lists.
struct usersEnvelope {
  std::optional<std::vector<User>> Users{};
};
VANDU_JSON_RECORD(usersEnvelope, field(&usersEnvelope::Users, "users"))

struct CreateUserRequest {
  std::string Username{};
  std::string Email{};
  std::string Password{};
};
VANDU_JSON_RECORD(CreateUserRequest, field(&CreateUserRequest::Username, "username"),
                  field(&CreateUserRequest::Email, "email"),
                  field(&CreateUserRequest::Password, "password"))

// Answer of create and update, and of GET /api/v1/admin/users/{id}.
struct CreateUserResponse {
  api::User User{};
};
VANDU_JSON_RECORD(CreateUserResponse, field(&CreateUserResponse::User, "user"))

// Only the fields the caller sets are sent; an explicit false or 0 of an or-null field is sent.
struct UpdateUserRequest {
  std::string Username{};
  std::string Email{};
  std::optional<std::int64_t> MaxInstances{};
  std::optional<bool> AllowByop{};
  std::optional<bool> ShowAdvancedSettings{};
  std::optional<bool> Grandfathered{};
};
VANDU_JSON_RECORD(UpdateUserRequest, field(&UpdateUserRequest::Username, "username", omitEmpty),
                  field(&UpdateUserRequest::Email, "email", omitEmpty),
                  field(&UpdateUserRequest::MaxInstances, "max_instances", omitEmpty),
                  field(&UpdateUserRequest::AllowByop, "allow_byop", omitEmpty),
                  field(&UpdateUserRequest::ShowAdvancedSettings, "show_advanced_settings",
                        omitEmpty),
                  field(&UpdateUserRequest::Grandfathered, "grandfathered", omitEmpty))

struct MigrationInstance {
  std::string ID{};
  std::string Name{};
  std::string Status{};
};
VANDU_JSON_RECORD(MigrationInstance, field(&MigrationInstance::ID, "id"),
                  field(&MigrationInstance::Name, "name"),
                  field(&MigrationInstance::Status, "status"))

struct MigrationInstanceResponse {
  MigrationInstance Instance{};
  std::int64_t MaxInstances = 0;
};
VANDU_JSON_RECORD(MigrationInstanceResponse,
                  field(&MigrationInstanceResponse::Instance, "instance"),
                  field(&MigrationInstanceResponse::MaxInstances, "max_instances"))

struct WaitlistEntry {
  base::Number ID{};  // the service sends a number or a string holding one
  std::string Email{};
  std::int64_t Position = 0;  // place in the queue
  bool Invited = false;
  std::string InvitedAt{};
  std::string InvitationID{};
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(WaitlistEntry, field(&WaitlistEntry::ID, "id"),
                  field(&WaitlistEntry::Email, "email"),
                  field(&WaitlistEntry::Position, "position"),
                  field(&WaitlistEntry::Invited, "invited"),
                  field(&WaitlistEntry::InvitedAt, "invited_at"),
                  field(&WaitlistEntry::InvitationID, "invitation_id"),
                  field(&WaitlistEntry::CreatedAt, "created_at"))

struct WaitlistMeta {
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
};
VANDU_JSON_RECORD(WaitlistMeta, field(&WaitlistMeta::Total, "total"),
                  field(&WaitlistMeta::Page, "page"), field(&WaitlistMeta::PerPage, "per_page"))

// Answer of one waitlist page.
struct waitlistEnvelope {
  std::optional<std::vector<WaitlistEntry>> WaitlistEntries{};
  WaitlistMeta Meta{};
};
VANDU_JSON_RECORD(waitlistEnvelope, field(&waitlistEnvelope::WaitlistEntries, "waitlist_entries"),
                  field(&waitlistEnvelope::Meta, "meta"))

struct WaitlistVoucher {
  std::string ID{};
  std::string Code{};
  std::string RedeemURL{};
  std::string ExpiresAt{};
};
VANDU_JSON_RECORD(WaitlistVoucher, field(&WaitlistVoucher::ID, "id"),
                  field(&WaitlistVoucher::Code, "code"),
                  field(&WaitlistVoucher::RedeemURL, "redeem_url"),
                  field(&WaitlistVoucher::ExpiresAt, "expires_at"))

struct waitlistInviteResponse {
  api::WaitlistEntry WaitlistEntry{};
  WaitlistVoucher Voucher{};
};
VANDU_JSON_RECORD(waitlistInviteResponse,
                  field(&waitlistInviteResponse::WaitlistEntry, "waitlist_entry"),
                  field(&waitlistInviteResponse::Voucher, "voucher"))

// One or all pages of the waitlist: the entries and the `meta.total` of the (last) page read.
struct WaitlistPage {
  std::vector<WaitlistEntry> Entries{};
  std::int64_t Total = 0;
};

// Page size of the "all pages" loops of this file.
inline constexpr int kUsersPageSize = 100;

// ---- Users and accounts (staff) ----
// GET /api/v1/admin/users, with page=N only when page > 1.
std::vector<User> ListUsers(Client& c, int page);
// Every page of 100 users in page order; stops at the first short page (or at the page cap,
// with an error).
std::vector<User> ListAllUsers(Client& c);
// One page of at most 25 matches for `query`.
std::vector<User> SearchUsers(Client& c, std::string_view query);
// The answer body as it comes.
std::string GetUser(Client& c, std::string_view id);
User GetUserParsed(Client& c, std::string_view id);
CreateUserResponse CreateUser(Client& c, const CreateUserRequest& req);
CreateUserResponse UpdateUser(Client& c, std::string_view id, const UpdateUserRequest& req);
// Body {"name": name}, or {} when name is empty.
MigrationInstanceResponse ProvisionMigrationInstance(Client& c, std::string_view userID,
                                                     std::string_view name);

// ---- Waitlist (staff) ----
WaitlistPage ListWaitlist(Client& c, int page);
WaitlistPage ListAllWaitlist(Client& c);
// Body {"note": note}, or {} when note is empty.
waitlistInviteResponse InviteWaitlistEntry(Client& c, std::string_view id, std::string_view note);

}  // namespace vandu::api
