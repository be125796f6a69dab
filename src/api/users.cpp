/*
 * Turns admin operations on users and waitlist entries into GET, POST and PATCH calls on the
 * Client and decodes the answers into records, except for one call that returns the raw body. The
 * listings unwrap an envelope through small local helpers, which the single-page and all-pages
 * variants share. The all-pages variants give fetchAllPages one function that fetches a page and
 * another that decodes it.
 */
#include "api/users.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "api/paging.hpp"
#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in users.hpp.
VANDU_JSON_CODEC(UserSavings)
VANDU_JSON_CODEC(InstanceSavings)
VANDU_JSON_CODEC(UserInstance)
VANDU_JSON_CODEC(User)
VANDU_JSON_CODEC(usersEnvelope)
VANDU_JSON_CODEC(CreateUserRequest)
VANDU_JSON_CODEC(CreateUserResponse)
VANDU_JSON_CODEC(UpdateUserRequest)
VANDU_JSON_CODEC(MigrationInstance)
VANDU_JSON_CODEC(MigrationInstanceResponse)
VANDU_JSON_CODEC(WaitlistEntry)
VANDU_JSON_CODEC(WaitlistMeta)
VANDU_JSON_CODEC(waitlistEnvelope)
VANDU_JSON_CODEC(WaitlistVoucher)
VANDU_JSON_CODEC(waitlistInviteResponse)

namespace {

// A one-key body when the value is set, else the empty object.
nlohmann::json optionalKey(const char* key, std::string_view value) {
  // Starting from an explicit object matters: a default json value is null and would be sent as
  // "null" instead of "{}".
  nlohmann::json body = nlohmann::json::object();
  if (!value.empty()) body[key] = std::string(value);
  return body;
}

std::vector<User> usersOf(std::string_view answer, std::string_view context) {
  // An envelope without a user list counts as an empty list, not as an error.
  return parseAnswer<usersEnvelope>(answer, context).Users.value_or(std::vector<User>{});
}

}  // namespace

// Page 1 and anything below it send no page parameter; page 3 sends page=3. No page size is
// requested, unlike in ListAllUsers.
std::vector<User> ListUsers(Client& c, int page) {
  const Query q = Query().addIf(page > 1, "page", page);
  return usersOf(c.Get(withQuery("/api/v1/admin/users", q.form())), "parse users");
}

std::vector<User> ListAllUsers(Client& c) {
  // The same kUsersPageSize goes into per_page and to fetchAllPages; keep the two equal, so that
  // the loop works with the size that was requested.
  return fetchAllPages(
      [&](int page) {
        const Query q = Query().add("page", page).add("per_page", kUsersPageSize);
        return c.Get(withQuery("/api/v1/admin/users", q.form()));
      },
      [](int page, std::string_view body) { return usersOf(body, "parse users page " + std::to_string(page)); },
      kUsersPageSize, "list users");
}

// Sends a single request for 25 matches and fetches no further page, so a longer result is cut off
// there.
std::vector<User> SearchUsers(Client& c, std::string_view query) {
  const Query q = Query().add("per_page", 25).add("q", query);
  return usersOf(c.Get(withQuery("/api/v1/admin/users", q.form())), "parse users");
}

std::string GetUser(Client& c, std::string_view id) {
  return c.Get(apiPath("/api/v1/admin/users/{}", id));
}

User GetUserParsed(Client& c, std::string_view id) {
  // A single user arrives in the same envelope as the answer to a creation, hence the decoding
  // type.
  return parseAnswer<CreateUserResponse>(c.Get(apiPath("/api/v1/admin/users/{}", id)), "parse user")
      .User;
}

CreateUserResponse CreateUser(Client& c, const CreateUserRequest& req) {
  return base::decodeJSON<CreateUserResponse>(c.Post("/api/v1/admin/users", req));
}

CreateUserResponse UpdateUser(Client& c, std::string_view id, const UpdateUserRequest& req) {
  return base::decodeJSON<CreateUserResponse>(c.Patch(apiPath("/api/v1/admin/users/{}", id), req));
}

// An empty name is left out, so the request then carries an empty object.
MigrationInstanceResponse ProvisionMigrationInstance(Client& c, std::string_view userID,
                                                     std::string_view name) {
  return base::decodeJSON<MigrationInstanceResponse>(c.Post(
      apiPath("/api/v1/admin/users/{}/migration_instance", userID), optionalKey("name", name)));
}

namespace {

std::string waitlistPageBody(Client& c, int page) {
  // The page size is sent every time, the page number only from page 2 on.
  const Query q = Query().add("per_page", kUsersPageSize).addIf(page > 1, "page", page);
  return c.Get(withQuery("/api/v1/admin/waitlist_entries", q.form()));
}

WaitlistPage waitlistPageOf(std::string_view body) {
  auto env = parseAnswer<waitlistEnvelope>(body, "parse waitlist");
  return {env.WaitlistEntries.value_or(std::vector<WaitlistEntry>{}), env.Meta.Total};
}

}  // namespace

WaitlistPage ListWaitlist(Client& c, int page) { return waitlistPageOf(waitlistPageBody(c, page)); }

WaitlistPage ListAllWaitlist(Client& c) {
  WaitlistPage all;
  all.Entries = fetchAllPages([&](int page) { return waitlistPageBody(c, page); },
                              [&](int, std::string_view body) {
                                WaitlistPage p = waitlistPageOf(body);
                                // Each decoded page overwrites the total, so the figure from the
                                // page decoded last is the one returned.
                                all.Total = p.Total;
                                // Entries is a member of the local page, so it needs the explicit
                                // move to avoid copying the whole list.
                                return std::move(p.Entries);
                              },
                              kUsersPageSize, "list waitlist");
  return all;
}

waitlistInviteResponse InviteWaitlistEntry(Client& c, std::string_view id, std::string_view note) {
  return parseAnswer<waitlistInviteResponse>(
      c.Post(apiPath("/api/v1/admin/waitlist_entries/{}/invite", id), optionalKey("note", note)),
      "parse invite response");
}

}  // namespace vandu::api
