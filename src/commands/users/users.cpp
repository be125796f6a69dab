// `users`: list, show, create and edit the service's accounts (staff), and the user helpers that
// `billing` and `find` share.
#include "commands/users/users.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/users.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/commands.hpp"
#include "gate/approval.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Lists, shows, creates and edits user accounts through the service's API, and gives other
// commands the look-up and label helpers. A name argument first becomes an id through
// `resolveUserWith`; commands that change an account use its strict form, and the update commands
// then fetch the current user for a preview. Creations and updates pass through
// `gate::withConfirmation`, and results are printed as JSON or as text depending on `ctx.json`.
// The `new…Cmd` functions at the end bind flags to shared option objects, which parsing must have
// filled before the `run…` functions read them.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 05" in the stamp's own offset.
std::string monthDay(const base::Time& t) {
  // The month number counts from 1 and the table from 0, so "03" becomes 3 and picks index 2,
  // "Mar". `std::stoi` reads decimal by default, so "08" and "09" are not taken as octal.
  const std::string mm = base::formatClock(t, "%m");
  return fmt::format("{} {}", kMonths[std::stoi(mm) - 1], base::formatClock(t, "%d"));
}

// printf's "%.0f": the value rounded half to even.
std::string whole(double v) {
  char buf[64];
  // With halves going to the even neighbour, 2.5 prints as "2" and 3.5 as "4".
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Hours from `now` until `t`, with the fraction.
double hoursUntil(const base::Time& t, std::chrono::system_clock::time_point now) {
  const auto d = base::sub(t, base::fromTimePoint(now));
  // A floating-point duration keeps part hours: 90 minutes give 1.5, and a moment already past
  // gives a negative number. Both day counts below round this value themselves, in different
  // directions, so it must not be rounded here.
  return std::chrono::duration<double, std::ratio<3600>>(d).count();
}

// A failure is passed to `wrapError` with the name of the step. No return follows that call, so
// `wrapError` must leave by throwing; the same holds in `fetchUser`.
std::vector<api::User> searchUsers(const RunContext& ctx, std::string_view query) {
  try {
    return api::SearchUsers(*ctx.client, query);
  } catch (...) {
    wrapError("search users", std::current_exception());
  }
}

std::string ambiguity(std::string_view arg, const std::vector<api::User>& users) {
  std::string lines;
  for (const auto& u : users) {
    // The line break goes before each entry but the first, so the message ends without an empty
    // line.
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("  {} ({})", u.Username, output::ShortID(u.ID));
  }
  return fmt::format("ambiguous name {} matches {} users:\n{}", base::quote(arg), users.size(), lines);
}

// Shared by `resolveUser` and `resolveUserExact`; `exactOnly` matters only when the search gives
// one user whose name differs from the argument.
std::string resolveUserWith(const RunContext& ctx, std::string_view nameOrID, bool exactOnly) {
  // An id-shaped argument skips the search, so whether such a user exists shows only in the
  // caller's next request.
  if (isUserUUID(nameOrID)) return std::string(nameOrID);
  const auto users = searchUsers(ctx, nameOrID);
  const std::string want = base::toLower(nameOrID);
  // The exact name is tried before the results are counted, so "ann" still resolves when the
  // search returns both "ann" and "joanna". Without this order that pair would be reported as
  // ambiguous.
  for (const auto& u : users) {
    if (base::toLower(u.Username) == want) return u.ID;
  }
  if (users.size() == 1) {
    if (!exactOnly) return users[0].ID;
    // A change to an account must name it exactly: the search may match on other fields.
    throw Error(fmt::format("no user named {} (the only match is {} ({})); use the exact user name or the id",
                            base::quote(nameOrID), users[0].Username, output::ShortID(users[0].ID)));
  }
  if (users.empty()) throw Error(fmt::format("no user found matching {}", base::quote(nameOrID)));
  // Reached only with two or more results, none of them bearing the exact name.
  throw Error(ambiguity(nameOrID, users));
}

// Gives the update commands the current values for their preview, and names the step if the
// request fails.
api::User fetchUser(const RunContext& ctx, const std::string& id) {
  try {
    return api::GetUserParsed(*ctx.client, id);
  } catch (...) {
    wrapError("fetch user", std::current_exception());
  }
}

// The preview of a change to a login field and the y/N question; false when declined.
bool confirmLoginChange(const RunContext& ctx, const std::string& username, const char* currentKey,
                        const std::string& current, const char* newKey, const std::string& next,
                        const std::string& warning) {
  // The blank lines go to standard error while `ctx.io.out()` is flushed separately. Flushing at
  // each switch keeps the blank line, the key-value lines and the question in order when both
  // streams share a terminal.
  auto& err = ctx.io.err();
  err << "\n";
  err.flush();
  output::KeyValue(ctx.io, "User", username);
  output::KeyValue(ctx.io, currentKey, current);
  output::KeyValue(ctx.io, newKey, next);
  ctx.io.out().flush();
  err << "\n";
  err.flush();
  return gate::confirmAction(ctx.io, warning, ctx.json);
}

// Keeps three cases apart: an empty value means the flag was not given and yields no value, which
// differs from an explicit false. "TRUE" and "true" both count as true.
std::optional<bool> boolFlag(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return base::toLower(value) == "true";
}

// Under JSON the response is the whole output; the success line and the e-mail line are left out
// so that standard output stays parseable.
void printUpdated(const RunContext& ctx, const api::CreateUserResponse& resp, const std::string& line,
                  bool showEmail) {
  if (ctx.json) {
    output::PrintJSON(ctx.io, resp);
    return;
  }
  output::Success(ctx.io, line);
  if (showEmail) output::KeyValue(ctx.io, "Email", resp.User.Email);
}

api::CreateUserResponse updateUser(const RunContext& ctx, const std::string& id, const api::UpdateUserRequest& req) {
  api::CreateUserResponse resp;
  // The callback hands back a string, so the response leaves through the captured `resp`, which
  // must be declared outside it.
  gate::withConfirmation(ctx.client, [&] {
    resp = api::UpdateUser(*ctx.client, id, req);
    return std::string();
  }, ctx.clock);
  return resp;
}

}  // namespace

bool isUserUUID(std::string_view s) {
  if (s.size() != 36) return false;
  int dashes = 0;
  // The comparison adds 1 for a dash and 0 for another character; four dashes make the five parts.
  // Their positions are not compared.
  for (char c : s) dashes += c == '-';
  return dashes == 4;
}

std::string resolveUser(const RunContext& ctx, std::string_view nameOrID) {
  return resolveUserWith(ctx, nameOrID, false);
}

std::string resolveUserExact(const RunContext& ctx, std::string_view nameOrID) {
  return resolveUserWith(ctx, nameOrID, true);
}

// Only "voucher" goes on to the date arithmetic; a state not listed here falls back to
// "Registered". A voucher without a readable end date is still a trial, just without a day count.
std::string formatUserState(const api::User& u, std::chrono::system_clock::time_point now) {
  if (u.UserState == "subscribed") return "Subscribed";
  if (u.UserState == "grandfathered") return "Free";
  if (u.UserState != "voucher") return "Registered";
  const auto until = base::tryParseRFC3339(u.FreeAccessUntil);
  if (u.FreeAccessUntil.empty() || !until) return "Trial";
  // Rounding up counts a started day as a whole one: 25 hours left give 2 and "Trial (2d!)", 49
  // hours give 3 and "Trial (3d)". An end one hour ago rounds up to 0, hence "Trial expired" from
  // 0 downwards.
  const auto days = static_cast<long long>(std::ceil(hoursUntil(*until, now) / 24));
  if (days <= 0) return "Trial expired";
  if (days <= 2) return fmt::format("Trial ({}d!)", days);
  return fmt::format("Trial ({}d)", days);
}

std::string formatTrialExpiry(const api::User& u, std::chrono::system_clock::time_point now) {
  if (u.FreeAccessUntil.empty()) return "";
  const auto until = base::tryParseRFC3339(u.FreeAccessUntil);
  if (!until) return "";
  // Truncation goes towards zero, so only full days past are counted: 73 hours ago gives -3 and
  // "(3d ago)", while 5 hours ago gives 0 and shows the bare date. `formatUserState` already says
  // "Trial expired" in that second case, as it rounds up.
  const auto n = static_cast<long long>(std::trunc(hoursUntil(*until, now) / 24));
  const std::string date = monthDay(*until);
  if (n >= 0) return date;
  return fmt::format("{} ({}d ago)", date, -n);
}

void showUserDetail(const RunContext& ctx, std::string_view userID) {
  if (ctx.json) {
    // The answer is printed without going through `api::User`, so JSON output does not depend on
    // which fields that type holds.
    output::PrintRawJSON(ctx.io, api::GetUser(*ctx.client, userID));
    return;
  }
  const api::User u = api::GetUserParsed(*ctx.client, userID);
  // One clock reading serves both labels, so the state and the expiry are counted from the same
  // moment.
  const auto now = ctx.clock.wallNow();
  output::KeyValue(ctx.io, "ID", u.ID);
  output::KeyValue(ctx.io, "Username", u.Username);
  output::KeyValue(ctx.io, "Email", u.Email);
  output::KeyValue(ctx.io, "State", formatUserState(u, now));
  if (!u.FreeAccessUntil.empty()) output::KeyValue(ctx.io, "Trial Expires", formatTrialExpiry(u, now));
  output::KeyValue(ctx.io, "Max Instances", std::to_string(u.MaxInstances));
  output::KeyValue(ctx.io, "Instances", std::to_string(u.InstanceCount));
  // From here on, flags and amounts appear only when set, which keeps the view of an ordinary
  // account short.
  if (u.AllowByop) output::KeyValue(ctx.io, "BYOP", "enabled");
  if (u.ShowAdvancedSettings) output::KeyValue(ctx.io, "Advanced", "enabled");
  if (u.IsAdmin) output::KeyValue(ctx.io, "Admin", "yes");
  if (u.HasPayment) output::KeyValue(ctx.io, "Payment", "yes");
  if (!u.ReferralURL.empty()) output::KeyValue(ctx.io, "Referral", u.ReferralURL);
  // `Savings` may be absent, so it is tested before its `EUR` is read; zero or negative savings
  // print nothing.
  if (u.Savings && u.Savings->EUR > 0) {
    output::KeyValue(ctx.io, "Savings", fmt::format("{} EUR / {}h ({} LOC)", whole(u.Savings->EUR), whole(u.Savings->Hours),
                                            u.Savings->TotalLOC));
  }
  output::KeyValue(ctx.io, "Created", u.CreatedAt);
  if (u.Instances.empty()) return;
  auto& out = ctx.io.out();
  out << "\nInstances\n";
  // The line character takes several bytes in UTF-8, so it is written as a string 50 times; a
  // `std::string` fill constructor repeats only a single `char`.
  for (int i = 0; i < 50; ++i) out << "\u2500";
  out << "\n";
  output::Table t(ctx.io, {"Name", "Status", "LOC", "Files"});
  for (const auto& in : u.Instances) {
    t.append({in.Name, output::StatusIcon(in.Status, ctx.io.color()), std::to_string(in.LinesOfCode),
              std::to_string(in.CodeFilesCount)});
  }
  t.render();
}

void runUsersList(const RunContext& ctx, const UsersListOptions& opts) {
  // With `all` set, `page` is ignored.
  const std::vector<api::User> users =
      opts.all ? api::ListAllUsers(*ctx.client) : api::ListUsers(*ctx.client, opts.page);
  if (ctx.json) {
    // Every page read together holds nothing at all; one page's empty list comes as a list.
    if (opts.all && users.empty()) {
      ctx.io.out() << "null\n";
      return;
    }
    output::PrintJSON(ctx.io, users);
    return;
  }
  if (users.empty()) {
    output::Warn(ctx.io, "No users found");
    return;
  }
  // Taken once before the loop, so all rows are measured against the same moment.
  const auto now = ctx.clock.wallNow();
  output::Table t(ctx.io, {"ID", "Username", "Email", "State", "Trial Expires", "Instances", "Created"});
  for (const auto& u : users) {
    t.append({output::ShortID(u.ID), u.Username, u.Email, formatUserState(u, now), formatTrialExpiry(u, now),
              std::to_string(u.InstanceCount), u.CreatedAt});
  }
  t.render();
  // The number is that of the users just printed, so without `all` it covers one page and not the
  // whole service.
  if (opts.all) {
    ctx.io.out() << fmt::format("\n{} user(s) (all pages)\n", users.size());
  } else {
    ctx.io.out() << fmt::format("\n{} user(s) (page {} \u2014 use --page N or --all for more)\n", users.size(),
                                opts.page);
  }
}

void runUsersShow(const RunContext& ctx, const std::string& nameOrID) {
  showUserDetail(ctx, resolveUser(ctx, nameOrID));
}

// Empty `email` and `password` mean "not given" and are filled from `settings`. The address is
// settled before any request, so a build without a mail domain fails with nothing created.
void runUsersCreate(const RunContext& ctx, const std::string& username, const std::string& email,
                    const std::string& password, const TestUserSettings& settings) {
  api::CreateUserRequest req{.Username = username, .Email = email, .Password = password};
  if (req.Email.empty()) {
    if (settings.emailDomain.empty()) {
      throw Error("this build has no test-user e-mail domain (set VANDU_TEST_USER_EMAIL_DOMAIN when building); "
                  "give --email");
    }
    req.Email = username + "@" + settings.emailDomain;
  }
  // Remembers that the password came from `randomPassword`, the one case in which it is shown; a
  // given or built-in password is not echoed.
  bool generated = false;
  if (req.Password.empty()) {
    if (settings.password.empty()) {
      req.Password = randomPassword();
      generated = true;
    } else {
      req.Password = settings.password;
    }
  }
  api::CreateUserResponse resp;
  gate::withConfirmation(ctx.client, [&] {
    resp = api::CreateUser(*ctx.client, req);
    return std::string();
  }, ctx.clock);
  if (ctx.json) {
    output::PrintJSON(ctx.io, resp);
  } else {
    output::Success(ctx.io, fmt::format("User '{}' created (id: {})", username, output::ShortID(resp.User.ID)));
  }
  // Comes after the creation, so an exception there leaves no password on screen for an account
  // that was not made. Standard error keeps it out of the JSON on standard output.
  if (generated) {
    ctx.io.err() << fmt::format("Password (shown once): {}\n", req.Password);
    ctx.io.err().flush();
  }
}

void runUsersUpdate(const RunContext& ctx, const std::string& nameOrID, const UsersUpdateOptions& opts) {
  // The strict look-up applies because this changes an account: a lone search result with another
  // name is refused.
  const std::string id = resolveUserExact(ctx, nameOrID);
  api::UpdateUserRequest req{.Username = opts.username,
                             .Email = opts.email,
                             .AllowByop = boolFlag(opts.allowByop),
                             .ShowAdvancedSettings = boolFlag(opts.showAdvancedSettings),
                             .Grandfathered = boolFlag(opts.free)};
  // The raw option strings are tested, not the request: an explicit "false" counts as a change,
  // while an empty string means the flag was absent.
  if (opts.username.empty() && opts.email.empty() && opts.allowByop.empty() && opts.showAdvancedSettings.empty() &&
      opts.free.empty()) {
    throw Error("at least one of --username, --email, --allow-byop, --show-advanced-settings, or --free is required");
  }
  // Fetched even with `yes`, so a failing look-up stops the command before the update is sent.
  const api::User current = fetchUser(ctx, id);
  // E-mail and username each have their own question, so changing both asks twice. Both come
  // before the single update request, so declining either one leaves the account as it was.
  if (!opts.email.empty() && !opts.yes &&
      !confirmLoginChange(ctx, current.Username, "Current email", current.Email, "New email", opts.email,
                          "Changing a user's email affects their login. This cannot be undone.")) {
    throw Error("aborted");
  }
  if (!opts.username.empty() && !opts.yes &&
      !confirmLoginChange(ctx, current.Username, "Current username", current.Username, "New username",
                          opts.username, "Changing a username affects their login and profile URL.")) {
    throw Error("aborted");
  }
  const auto resp = updateUser(ctx, id, req);
  printUpdated(ctx, resp,
               fmt::format("User updated: {} (id: {})", resp.User.Username, output::ShortID(resp.User.ID)),
               !opts.email.empty());
}

void runUsersUpdateEmail(const RunContext& ctx, const std::string& nameOrID, const std::string& newEmail,
                         bool yes) {
  const std::string id = resolveUserExact(ctx, nameOrID);
  const api::User current = fetchUser(ctx, id);
  if (!yes && !confirmLoginChange(ctx, current.Username, "Current email", current.Email, "New email", newEmail,
                                  "Changing a user's email affects their login. This cannot be undone.")) {
    throw Error("aborted");
  }
  // Only `Email` is named; the other fields keep their defaults, so this command asks for no other
  // change.
  const auto resp = updateUser(ctx, id, api::UpdateUserRequest{.Email = newEmail});
  printUpdated(ctx, resp, fmt::format("Email updated for {}", resp.User.Username), true);
}

// ---- Command tree -------------------------------------------------------------------------------

namespace {

cli::CommandPtr newUsersListCmd() {
  // The flags below store plain addresses of the fields, while the `run` callback's copy of the
  // pointer owns the object. That copy keeps the addresses valid after this function returns; a
  // local variable would be gone by parsing time.
  auto opts = std::make_shared<UsersListOptions>();
  auto cmd = cli::Command::make({
      .use = "list",
      .short_ = "List all users",
      .long_ = "List the service's users (staff only).\n"
               "\n"
               "The service returns 25 users per page; use --page to choose one, or --all to\n"
               "fetch every user across all pages.",
      .example = "  vandu users list\n  vandu users list --all\n  vandu users list -o json",
      .aliases = {"ls"},
      .run = [opts](cli::Command&, const cli::Args&) { runUsersList(runContext(), *opts); },
  });
  cmd->flags().intVar(&opts->page, "page", "", 1, "Page number (25 per page)");
  cmd->flags().boolVar(&opts->all, "all", "", false, "Fetch all users across all pages");
  return cmd;
}

cli::CommandPtr newUsersShowCmd() {
  return cli::Command::make({
      .use = "show <name-or-id>",
      .short_ = "Show user details",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runUsersShow(runContext(), args[0]); },
  });
}

cli::CommandPtr newUsersCreateCmd() {
  struct Opts {
    std::string email, password;
  };
  auto opts = std::make_shared<Opts>();
  auto cmd = cli::Command::make({
      .use = "create <username>",
      .short_ = "Create a test user",
      .long_ = "Create a test user.\n"
               "\n"
               "Without --email the address is <username>@ the build's test-user mail domain; without\n"
               "--password the build's test-user password is used, or a random one that is shown\n"
               "once. The first time in each session an approval in the browser is asked.",
      .example = "  vandu users create testuser\n  vandu users create testuser --email someone@example.com",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        // The build's settings are read when the command runs, and supply whatever the two flags
        // left empty.
        runUsersCreate(runContext(), args[0], opts->email, opts->password, buildTestUserSettings());
      },
  });
  cmd->flags().stringVar(&opts->email, "email", "", "", "Email (default: <username>@<test-user mail domain>)");
  cmd->flags().stringVar(&opts->password, "password", "", "",
                         "Password (default: the build's test-user password, else a random one shown once)");
  return cmd;
}

cli::CommandPtr newUsersUpdateCmd() {
  auto opts = std::make_shared<UsersUpdateOptions>();
  auto cmd = cli::Command::make({
      .use = "update <name-or-id>",
      .short_ = "Update a user (e.g. rename, change email, toggle BYOP)",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runUsersUpdate(runContext(), args[0], *opts); },
  });
  auto& f = cmd->flags();
  f.stringVar(&opts->username, "username", "", "", "New username");
  f.stringVar(&opts->email, "email", "", "", "New email");
  // This flag and the two after it take text instead of being boolean, so that `boolFlag` can tell
  // "not given" from "false"; a boolean flag defaulting to false would merge the two.
  f.stringVar(&opts->allowByop, "allow-byop", "", "",
              "Allow BYOP (true/false) \u2014 lets users switch to their own AI provider");
  f.stringVar(&opts->showAdvancedSettings, "show-advanced-settings", "", "",
              "Show advanced settings (true/false) \u2014 exposes SSH info and OpenClaw config on instance pages");
  f.stringVar(&opts->free, "free", "", "", "Free subscription (true/false) \u2014 bypasses monthly payment");
  f.boolVar(&opts->yes, "yes", "y", false, "Skip confirmation prompt");
  return cmd;
}

cli::CommandPtr newUsersUpdateEmailCmd() {
  // A single shared `bool` is enough here, with the same ownership as the option objects of the
  // other commands.
  auto yes = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "update-email <name-or-id> <new-email>",
      .short_ = "Change a user's email address (destructive \u2014 affects login)",
      .args = cli::ExactArgs(2),
      .run = [yes](cli::Command&, const cli::Args& args) {
        runUsersUpdateEmail(runContext(), args[0], args[1], *yes);
      },
  });
  cmd->flags().boolVar(yes.get(), "yes", "y", false, "Skip confirmation prompt");
  return cmd;
}

}  // namespace

cli::CommandPtr newUsersCmd() {
  // The parent has no `run` of its own; the work lies in the subcommands added below.
  auto cmd = cli::Command::make({.use = "users", .short_ = "Manage users (admin)"});
  cmd->addCommand(newUsersListCmd());
  cmd->addCommand(newUsersShowCmd());
  cmd->addCommand(newUsersCreateCmd());
  cmd->addCommand(newUsersUpdateCmd());
  cmd->addCommand(newUsersUpdateEmailCmd());
  return cmd;
}

}  // namespace vandu::commands
