// Staff administration of user accounts (`users`) and the user helpers other staff commands
// share: turning a user argument into an id, the plan-state labels and the detail view of one
// user (used by `billing extend-trial` and `find`).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/users.hpp"
#include "commands/context.hpp"
#include "commands/instance/test_user.hpp"

namespace vandu::commands {

// Whether `s` has the form of a user id: 36 bytes that split at "-" into exactly five parts (the
// characters between the dashes are not checked).
bool isUserUUID(std::string_view s);

// The user id for a user argument: an id-shaped argument as it is (no request); otherwise the
// search's user whose name equals the argument ignoring case, else its only result. Several
// results without an exact name fail with the list of them; none fails with "no user found
// matching …".
std::string resolveUser(const RunContext& ctx, std::string_view nameOrID);

// The same for commands that change an account: only an id-shaped argument or an exact user name
// (ignoring case) is taken; a single result of another name fails instead of being used.
std::string resolveUserExact(const RunContext& ctx, std::string_view nameOrID);

// The plan-state label ("Subscribed", "Free", "Trial (2d!)", "Trial expired", "Registered" …) and
// the trial-expiry label ("Mar 05", "Mar 05 (3d ago)", "" when there is no expiry), counted from
// `now`.
std::string formatUserState(const api::User& u, std::chrono::system_clock::time_point now);
std::string formatTrialExpiry(const api::User& u, std::chrono::system_clock::time_point now);

// Prints one user: the service's answer under -o json, else its key-value lines and instances.
void showUserDetail(const RunContext& ctx, std::string_view userID);

struct UsersListOptions {
  int page = 1;
  bool all = false;
};
struct UsersUpdateOptions {
  std::string username{};
  std::string email{};
  std::string allowByop{};
  std::string showAdvancedSettings{};
  std::string free{};
  bool yes = false;
};

void runUsersList(const RunContext& ctx, const UsersListOptions& opts);
void runUsersShow(const RunContext& ctx, const std::string& nameOrID);
void runUsersCreate(const RunContext& ctx, const std::string& username, const std::string& email,
                    const std::string& password, const TestUserSettings& settings);
void runUsersUpdate(const RunContext& ctx, const std::string& nameOrID, const UsersUpdateOptions& opts);
void runUsersUpdateEmail(const RunContext& ctx, const std::string& nameOrID, const std::string& newEmail,
                         bool yes);

}  // namespace vandu::commands
