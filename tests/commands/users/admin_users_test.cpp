// `users` and the shared user helpers against the fake API: how a user argument becomes an id,
// the plan-state labels on a fixed clock, the list and detail views, and the requests of create,
// update and update-email with their questions and approvals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_fixtures.hpp"
#include "commands/users/users.hpp"

namespace vandu::admintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two ids differ in their first eight characters, the part that tables and messages show, so a
// mix-up between the users is visible in the expected text.
constexpr const char* kU1 = "11111111-aaaa-bbbb-cccc-000000000001";
constexpr const char* kU2 = "22222222-aaaa-bbbb-cccc-000000000002";
// The q parameter is left out of the route, so it answers any search term. The tests check the
// term on the recorded request instead.
constexpr const char* kSearch = "/api/v1/admin/users?per_page=25";

nlohmann::json userJSON(const std::string& id, const std::string& name) {
  return {{"id", id}, {"username", name}, {"email", name + "@example.com"}};
}

nlohmann::json usersOf(std::initializer_list<nlohmann::json> users) {
  // Built as an array type so that a call with no users yields [] and not null.
  return {{"users", nlohmann::json::array_t(users)}};
}

// The fixed clock's wall time plus `hours`, as the service writes a stamp.
std::string stampIn(double hours) {
  // This is 2023-11-14 22:13:20 UTC. stampIn(36), for example, gives 2023-11-16T10:13:20Z, which
  // the tables below show as "Nov 16".
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Hours are held as a double first, so fractions such as 0.5 and 48.01 work, and are then cast
  // to the clock's own whole ticks.
  const auto t = base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double, std::ratio<3600>>(hours));
  return base::formatRFC3339(base::inUTC(base::fromTimePoint(t)));
}

using UsersResolve = AdminRunBench;

TEST_F(UsersResolve, PicksExactNameThenSingleHitElseFails) {
  struct Case {
    const char* arg;
    nlohmann::json answer;
    bool exactOnly;
    std::string want;  // the id, or the error text
    bool fails;
  };
  // tester2 stands before Tester in the answers, so a resolver that simply took the first hit
  // would return the wrong id for "TESTER".
  const auto tester2 = userJSON(kU1, "tester2");
  const auto tester = userJSON(kU2, "Tester");
  // An exact name wins whatever its letter case, even among several hits. Without one, a single
  // hit is accepted by the lenient resolver and refused by the exact one, which names the near
  // miss. Several hits or none fail, and the ambiguous case lists each candidate with its short
  // id.
  const Case cases[] = {
      {"TESTER", usersOf({tester2, tester}), false, kU2, false},
      {"TESTER", usersOf({tester2, tester}), true, kU2, false},
      {"tes", usersOf({tester2}), false, kU1, false},
      {"tes", usersOf({tester2}), true,
       "no user named \"tes\" (the only match is tester2 (11111111)); use the exact user name or the id", true},
      {"tes", usersOf({tester2, tester}), false,
       "ambiguous name \"tes\" matches 2 users:\n  tester2 (11111111)\n  Tester (22222222)", true},
      {"zed", usersOf({}), false, "no user found matching \"zed\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + (c.exactOnly ? " exact" : ""));
    // Each case starts from an empty fake, so the search recorded below belongs to this case.
    api.clearRoutes();
    api.clear();
    api.on("GET", kSearch, 200, c.answer);
    TestRun run(api);
    std::string got;
    // outcomeOf takes a function that returns nothing, so the id leaves through a captured
    // variable, which stays empty when the resolver throws.
    Outcome o = outcomeOf([&] {
      got = c.exactOnly ? commands::resolveUserExact(run.ctx, c.arg) : commands::resolveUser(run.ctx, c.arg);
    });
    if (c.fails) {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.text, c.want);
    } else {
      EXPECT_EQ(o.code, 0) << o.text;
      EXPECT_EQ(got, c.want);
    }
    const auto sent = api.last("GET", "/api/v1/admin/users");
    // The term is sent exactly as typed. Letter case is ignored only when the answer is compared.
    EXPECT_EQ(sent.param("q"), c.arg);
    EXPECT_EQ(sent.param("per_page"), "25");
  }
}

TEST_F(UsersResolve, IdShapedArgumentIsTakenWithoutSearch) {
  TestRun run(api);
  const std::string odd = "ZZZZZZZZ-zzzz-zzzz-zzzz-zzzzzzzzzzzz";  // not hexadecimal, still an id
  EXPECT_EQ(commands::resolveUser(run.ctx, odd), odd);
  // No route is registered up to this point and no request is recorded, so the argument was
  // returned on its shape alone.
  EXPECT_TRUE(api.requests().empty());
  // A search failure keeps its cause, so the exit code is the service's.
  api.on("GET", kSearch, 403, R"({"error":"forbidden"})");
  Outcome o = outcomeOf([&] { commands::resolveUser(run.ctx, "bob"); });
  // Here a refused search ends the command, unlike in find, where a refused user search only
  // narrows the result. The 403 gives exit code 2.
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.text, StartsWith("search users: "));
}

TEST(UsersHelpers, IdShape) {
  // Two of the refused strings are 36 bytes long and differ from an id in their number of dashes,
  // three and five, so neither length nor dashes decide alone. The row of Z letters shows that the
  // digits themselves are not checked.
  const std::pair<const char*, bool> cases[] = {
      {kU1, true},
      {"ZZZZZZZZ-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},
      {"11111111-aaaa-bbbb-cccc-0000000000012", false},  // 37 bytes
      {"11111111-aaaa-bbbb-cccc0000000000001", false},   // three dashes
      {"11111111-aaaa-bbbb-cc-c-00000000001", false},    // 35 bytes
      {"1111111--aaaa-bbbb-cccc-000000000001", false},   // five dashes
      {"", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(commands::isUserUUID(s), want) << s;
}

TEST(UsersHelpers, StateAndTrialLabelsCountFromNow) {
  ZoneScope zone("UTC");
  // The same instant that stampIn counts from, so the hour offsets below are the exact distances
  // that the label functions see.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));  // Nov 14 22:13 UTC
  struct Case {
    std::string state;
    std::string until;
    std::string label;
    std::string expiry;
  };
  // Days left are rounded up: 36 hours is 1.5 days and shows 2d, 48 shows 2d, 48.01 already shows
  // 3d, and half an hour shows 1d. The exclamation mark appears at 2d and 1d but not at 3d. Days
  // past are rounded down: 20 hours ago shows no count, 30 hours gives 1d, and 217 hours gives 9d.
  // A missing or unreadable stamp leaves a bare "Trial" and no expiry, while a cancelled user
  // keeps the date although the label says "Registered".
  const Case cases[] = {
      {"subscribed", "", "Subscribed", ""},
      {"grandfathered", "", "Free", ""},
      {"", "", "Registered", ""},
      {"cancelled", stampIn(50), "Registered", "Nov 17"},
      {"voucher", "", "Trial", ""},
      {"voucher", "soon", "Trial", ""},
      {"voucher", stampIn(36), "Trial (2d!)", "Nov 16"},
      {"voucher", stampIn(48), "Trial (2d!)", "Nov 16"},
      {"voucher", stampIn(48.01), "Trial (3d)", "Nov 16"},
      {"voucher", stampIn(0.5), "Trial (1d!)", "Nov 14"},
      {"voucher", stampIn(-20), "Trial expired", "Nov 14"},
      {"voucher", stampIn(-30), "Trial expired", "Nov 13 (1d ago)"},
      {"voucher", stampIn(-24 * 9 - 1), "Trial expired", "Nov 05 (9d ago)"},
      // The date is the stamp's own, in its own offset.
      {"voucher", "2023-11-20T23:30:00-05:00", "Trial (7d)", "Nov 20"},
  };
  // In the last case the stamp is 04:30 on Nov 21 in UTC, about 6.3 days ahead, hence 7d. The
  // printed day stays Nov 20 because it is read in the stamp's own offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.until);
    api::User u;
    u.UserState = c.state;
    u.FreeAccessUntil = c.until;
    // Both functions receive the instant as an argument, so the result does not depend on when the
    // test runs.
    EXPECT_EQ(commands::formatUserState(u, now), c.label);
    EXPECT_EQ(commands::formatTrialExpiry(u, now), c.expiry);
  }
}

using UsersList = AdminRunBench;

TEST_F(UsersList, TableFooterAndPaging) {
  auto alice = userJSON(kU1, "alice");
  // The stamp is relative to the fixed clock, and the table shows it as "2d!", so the in-process
  // run must be using that same clock.
  alice.update({{"user_state", "voucher"}, {"free_access_until", stampIn(36)}, {"instance_count", 2},
                 {"created_at", "2023-01-02T03:04:05Z"}});
  auto bob = userJSON(kU2, "bob");
  // bob has no free_access_until, which leaves his expiry cell blank while the columns stay
  // aligned.
  bob.update({{"user_state", "subscribed"}, {"instance_count", 0}, {"created_at", "2023-02-03"}});
  api.on("GET", "/api/v1/admin/users", 200, usersOf({alice, bob}));
  {
    TestRun run(api);
    commands::runUsersList(run.ctx, {.page = 1});
    EXPECT_EQ(run.out(),
              "ID        USERNAME  EMAIL              STATE        TRIAL EXPIRES  INSTANCES  CREATED               \n"
              "11111111  alice     alice@example.com  Trial (2d!)  Nov 16         2          2023-01-02T03:04:05Z  \n"
              "22222222  bob       bob@example.com    Subscribed                  0          2023-02-03            \n"
              "\n2 user(s) (page 1 \u2014 use --page N or --all for more)\n");
    // Page 1 is the default and is not sent, although the footer names it.
    EXPECT_FALSE(api.last("GET", "/api/v1/admin/users").hasParam("page"));
  }
  // The footer repeats the page as given, even 0, but only a page above 1 reaches the service.
  for (int page : {0, 3}) {
    api.clear();
    TestRun run(api);
    commands::runUsersList(run.ctx, {.page = page});
    EXPECT_THAT(run.out(), HasSubstr(fmt::format("\n2 user(s) (page {} ", page)));
    EXPECT_EQ(api.last("GET", "/api/v1/admin/users").hasParam("page"), page > 1);
  }
  api.on("GET", "/api/v1/admin/users", 200, usersOf({}));
  TestRun empty(api);
  commands::runUsersList(empty.ctx, {});
  EXPECT_EQ(empty.out(), "! No users found\n");
}

TEST_F(UsersList, AllPagesAndJson) {
  nlohmann::json page1 = nlohmann::json::array();
  // Exactly 100 records fill a page of the size that the all-pages mode asks for, so a second
  // request must follow. That page holds one user, which ends the loop.
  for (int i = 0; i < 100; ++i) page1.push_back(userJSON(fmt::format("id-{:03d}", i), fmt::format("u{}", i)));
  api.on("GET", "/api/v1/admin/users?page=1", 200, nlohmann::json{{"users", page1}});
  api.on("GET", "/api/v1/admin/users?page=2", 200, usersOf({userJSON(kU1, "last")}));
  {
    TestRun run(api);
    // The page number 7 is there to be ignored: with all set, reading starts at page 1. Neither
    // route would answer page 7.
    commands::runUsersList(run.ctx, {.page = 7, .all = true});
    EXPECT_THAT(run.out(), HasSubstr("\n101 user(s) (all pages)\n"));
    const auto sent = api.find("GET", "/api/v1/admin/users");
    // Asserted and not merely expected, because the next lines index the second request.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].param("page"), "2");
    EXPECT_EQ(sent[1].param("per_page"), "100");
  }
  // JSON keeps the record's key order and leaves out the absent optional keys.
  api.clearRoutes();
  // The record is sparse and out of order, with one key that the user type does not know.
  api.on("GET", "/api/v1/admin/users", 200,
         usersOf({{{"username", "z"}, {"id", "i1"}, {"user_state", "voucher"}, {"unknown", 1}}}));
  TestRun json(api, Format::JSON);
  commands::runUsersList(json.ctx, {});
  EXPECT_TRUE(adminJqParses(json.out()));
  // The record is rebuilt from the user type and not copied: "unknown" disappears, id comes before
  // username, and missing fields get defaults such as "", false and 0. The margin percentage
  // becomes null, which keeps "not set" apart from zero.
  EXPECT_EQ(json.out(),
            "[\n  {\n    \"id\": \"i1\",\n    \"username\": \"z\",\n    \"email\": \"\",\n    \"allow_byop\": false,\n"
            "    \"created_at\": \"\",\n    \"is_admin\": false,\n    \"max_instances\": 0,\n"
            "    \"show_advanced_settings\": false,\n    \"ai_margin_percent\": null,\n"
            "    \"effective_ai_margin_percent\": 0,\n    \"grandfathered\": false,\n    \"instance_count\": 0,\n"
            "    \"user_state\": \"voucher\"\n  }\n]\n");
  // Every page together holding nobody prints null.
  api.on("GET", "/api/v1/admin/users?page=1", 200, usersOf({}));
  TestRun none(api, Format::JSON);
  // The route without a page is still registered and has a user. The null result shows that the
  // route naming page=1 takes precedence for this request.
  commands::runUsersList(none.ctx, {.all = true});
  EXPECT_EQ(none.out(), "null\n");
}

using UsersShow = AdminRunBench;

TEST_F(UsersShow, DetailLinesAndInstances) {
  // Every optional field is filled in here, so that each optional line of the detail view appears
  // once.
  nlohmann::json full = {{"id", kU1},
                         {"username", "alice"},
                         {"email", "a@x.io"},
                         {"allow_byop", true},
                         {"created_at", "2023-01-02T03:04:05Z"},
                         {"is_admin", true},
                         {"max_instances", 3},
                         {"show_advanced_settings", true},
                         {"instance_count", 1},
                         {"savings", {{"eur", 12.5}, {"hours", 3.49}, {"total_loc", 420}}},
                         {"instances", {{{"name", "box"}, {"status", "running"}, {"lines_of_code", 420},
                                         {"code_files_count", 7}}}},
                         {"user_state", "voucher"},
                         {"free_access_until", stampIn(-30)},
                         {"has_payment", true},
                         {"referral_url", "https://r/x"}};
  api.on("GET", std::string("/api/v1/admin/users/") + kU1, 200, nlohmann::json{{"user", full}});
  // Savings of 0 EUR with 9 hours test that the Savings line depends on the amount: the expected
  // text for bob has no such line.
  api.on("GET", std::string("/api/v1/admin/users/") + kU2, 200,
         nlohmann::json{{"user", {{"id", kU2}, {"username", "bob"}, {"savings", {{"eur", 0}, {"hours", 9}}}}}});
  TestRun run(api);
  commands::runUsersShow(run.ctx, kU1);
  // The argument has the shape of an id, so no search route is needed. The amounts are printed
  // without decimals, and 12.5 EUR becomes 12, not 13. The trial ended 30 hours before the fixed
  // clock, hence Nov 13 and one day ago.
  EXPECT_EQ(run.out(),
            "ID:                  11111111-aaaa-bbbb-cccc-000000000001\n"
            "Username:            alice\n"
            "Email:               a@x.io\n"
            "State:               Trial expired\n"
            "Trial Expires:       Nov 13 (1d ago)\n"
            "Max Instances:       3\n"
            "Instances:           1\n"
            "BYOP:                enabled\n"
            "Advanced:            enabled\n"
            "Admin:               yes\n"
            "Payment:             yes\n"
            "Referral:            https://r/x\n"
            "Savings:             12 EUR / 3h (420 LOC)\n"
            "Created:             2023-01-02T03:04:05Z\n"
            "\nInstances\n" +
                [] {
                  std::string rule;
                  // The line character takes several bytes in UTF-8, so the rule is built by
                  // appending a string fifty times, which a single-char fill could not do.
                  for (int i = 0; i < 50; ++i) rule += "\u2500";
                  return rule;
                }() +
                "\nNAME  STATUS   LOC  FILES  \n"
                "box   running  420  7      \n");
  TestRun plain(api);
  commands::runUsersShow(plain.ctx, kU2);
  // Email, State, Max Instances, Instances and Created are printed even when empty or zero. The
  // switches, payment, referral, savings and the instance table disappear when there is nothing to
  // report.
  EXPECT_EQ(plain.out(),
            "ID:                  22222222-aaaa-bbbb-cccc-000000000002\n"
            "Username:            bob\n"
            "Email:               \n"
            "State:               Registered\n"
            "Max Instances:       0\n"
            "Instances:           0\n"
            "Created:             \n");
  // JSON mode re-prints the answer with its envelope, keys sorted.
  TestRun json(api, Format::JSON);
  commands::runUsersShow(json.ctx, kU2);
  EXPECT_TRUE(adminJqParses(json.out()));
  EXPECT_THAT(json.out(), StartsWith("{\n  \"user\": {\n    \"id\": \"22222222"));
  // "username" follows "savings" directly, so the output holds the service's own fields and no
  // defaults for missing ones, in contrast to the JSON of the list command.
  EXPECT_THAT(json.out(), HasSubstr("\"savings\": {\n      \"eur\": 0,\n      \"hours\": 9\n    },\n    \"username\""));
}

// Stages one user, alice, who is the single hit of any search. Reading her gives the old address,
// while the PATCH answer has a new name and address whatever was sent. Previews can therefore be
// told apart from results: the former show the read record, the latter the answer.
class UsersWrite : public AdminRunBench {
 protected:
  UsersWrite() {
    api.on("GET", kSearch, 200, usersOf({userJSON(kU1, "alice")}));
    api.on("GET", std::string("/api/v1/admin/users/") + kU1, 200,
           nlohmann::json{{"user", {{"id", kU1}, {"username", "alice"}, {"email", "old@x.io"}}}});
    api.on("PATCH", std::string("/api/v1/admin/users/") + kU1, 200,
           nlohmann::json{{"user", {{"id", kU1}, {"username", "alice2"}, {"email", "new@x.io"}}}});
    api.on("POST", "/api/v1/admin/users", 201,
           nlohmann::json{{"user", {{"id", "99999999-0000"}, {"username", "tess"}}}});
    api.on("GET", "/api/v1/confirmations/c1", 200, R"({"status":"approved"})");
  }
};

TEST_F(UsersWrite, CreateFillsTheTestUserSettings) {
  {
    TestRun run(api);
    // Empty arguments are filled from the settings: the address becomes the user name at the
    // configured domain, and the configured password is sent. Since that password was not
    // generated, nothing is printed on standard error.
    commands::runUsersCreate(run.ctx, "tess", "", "", {.emailDomain = "test.example", .password = "configured"});
    EXPECT_EQ(run.out(), "✓ User 'tess' created (id: 99999999)\n");
    EXPECT_EQ(api.last("POST", "/api/v1/admin/users").json(),
              (nlohmann::json{{"username", "tess"}, {"email", "tess@test.example"}, {"password", "configured"}}));
    EXPECT_EQ(run.err(), "");
  }
  {
    // No built-in password: a random one is sent and shown once, on standard error.
    TestRun run(api, Format::JSON);
    // The address is given, so the empty domain does no harm. Only the password has to be made up.
    commands::runUsersCreate(run.ctx, "tess", "t@x.io", "", {.emailDomain = "", .password = ""});
    const auto body = api.last("POST", "/api/v1/admin/users").json();
    const std::string pw = body.at("password");
    EXPECT_EQ(pw.size(), 24u);
    EXPECT_EQ(body.at("email"), "t@x.io");
    // The password goes to standard error, so that standard output remains a single JSON document.
    // The same value must be in the request, or the user could not log in with what was shown.
    EXPECT_EQ(run.err(), "Password (shown once): " + pw + "\n");
    EXPECT_TRUE(adminJqParses(run.out()));
    EXPECT_THAT(run.out(), StartsWith("{\n  \"user\": {\n    \"id\": \"99999999-0000\",\n    \"username\": \"tess\","));
  }
  api.clear();
  TestRun run(api);
  // A given password does not help when neither an address nor a domain is known. The command must
  // fail before it sends anything.
  Outcome o = outcomeOf([&] { commands::runUsersCreate(run.ctx, "tess", "", "pw", {.emailDomain = "", .password = ""}); });
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.text, HasSubstr("no test-user e-mail domain"));
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(UsersWrite, UpdateSendsOnlyTheGivenFields) {
  struct Case {
    commands::UsersUpdateOptions opts;
    nlohmann::json body;
  };
  // An empty option means "not given" and stays out of the body. The texts "TRUE" and "true" are
  // sent as true, while "yes" and "1" are sent as false. The free option travels under the key
  // "grandfathered". The last case sets yes because a change of name or address would otherwise
  // ask, and this run has no input.
  const Case cases[] = {
      {{.allowByop = "yes"}, {{"allow_byop", false}}},
      {{.allowByop = "TRUE", .showAdvancedSettings = "1", .free = "true"},
       {{"allow_byop", true}, {"show_advanced_settings", false}, {"grandfathered", true}}},
      {{.username = "alice2", .email = "new@x.io", .yes = true}, {{"username", "alice2"}, {"email", "new@x.io"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    api.clear();
    TestRun run(api);
    commands::runUsersUpdate(run.ctx, "alice", c.opts);
    EXPECT_EQ(api.last("PATCH", "/api/v1/admin/users/*").json(), c.body);
    // The address line depends on the option and not on the answer, which contains an address
    // every time.
    const std::string email = c.opts.email.empty() ? "" : "Email:               new@x.io\n";
    // The name printed is the one in the answer, alice2, even in the cases that never asked for a
    // new name.
    EXPECT_EQ(run.out(), "✓ User updated: alice2 (id: 11111111)\n" + email);
  }
  // No value flag: refused after the user is resolved and before it is read.
  api.clear();
  TestRun run(api);
  // The yes flag alone is not a change, so it does not satisfy the check.
  Outcome o = outcomeOf([&] { commands::runUsersUpdate(run.ctx, "alice", {.yes = true}); });
  EXPECT_EQ(o.text, "at least one of --username, --email, --allow-byop, --show-advanced-settings, or --free is required");
  // The path without a wildcard counts the search, and the one with it counts reads of a single
  // user. One and zero fix the place of the check between the two steps.
  EXPECT_EQ(api.count("GET", "/api/v1/admin/users"), 1u);
  EXPECT_EQ(api.count("GET", "/api/v1/admin/users/*"), 0u);
}

TEST_F(UsersWrite, LoginChangesAskFirst) {
  struct Case {
    commands::UsersUpdateOptions opts;
    std::string input;
    bool sent;
    std::string preview;
  };
  // The current values come from the record that was read and the new ones from the options, so a
  // preview requires that read to happen first.
  const std::string emailPreview =
      "User:                alice\nCurrent email:       old@x.io\nNew email:           new@x.io\n";
  const std::string namePreview =
      "User:                alice\nCurrent username:    alice\nNew username:        alice2\n";
  // "y" and "yes" agree, while "n" and end of input decline. In the last case the address is
  // confirmed and the name is not, and nothing is sent: both answers are needed before the one
  // request that carries both fields, so no half of the change goes through.
  const Case cases[] = {
      {{.email = "new@x.io"}, "y\n", true, emailPreview},
      {{.email = "new@x.io"}, "n\n", false, emailPreview},
      {{.email = "new@x.io"}, "", false, emailPreview},
      {{.username = "alice2"}, "yes\n", true, namePreview},
      {{.username = "alice2", .email = "new@x.io"}, "y\nn\n", false, emailPreview + namePreview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview + c.input);
    api.clear();
    TestRun run(api, Format::Table, c.input);
    Outcome o = outcomeOf([&] { commands::runUsersUpdate(run.ctx, "alice", c.opts); });
    // Only the start is compared, because an accepted change prints its result after the preview.
    EXPECT_THAT(run.out(), StartsWith(c.preview));
    EXPECT_EQ(api.count("PATCH", "/api/v1/admin/users/*"), c.sent ? 1u : 0u);
    EXPECT_EQ(o.text, c.sent ? "" : "aborted");
    // The question goes to standard error, apart from the preview on standard output.
    EXPECT_THAT(run.err(), HasSubstr("Continue? [y/N] "));
  }
  // JSON mode answers yes by itself: the preview still comes first on standard output.
  api.clear();
  TestRun json(api, Format::JSON);
  commands::runUsersUpdate(json.ctx, "alice", {.email = "new@x.io"});
  EXPECT_THAT(json.out(), StartsWith(emailPreview + "{\n  \"user\": {\n"));
  EXPECT_EQ(api.count("PATCH", "/api/v1/admin/users/*"), 1u);
}

TEST_F(UsersWrite, UpdateEmailSendsTheAddressAlone) {
  TestRun run(api, Format::Table, "y\n");
  // "ALICE" passes the exact-name rule because letter case is ignored. The final false leaves the
  // question on, and the "y" in the input answers it.
  commands::runUsersUpdateEmail(run.ctx, "ALICE", "new@x.io", false);
  EXPECT_EQ(api.last("PATCH", "/api/v1/admin/users/*").json(), (nlohmann::json{{"email", "new@x.io"}}));
  // The preview comes first on standard output, so only the end is compared. The name is again
  // taken from the answer.
  EXPECT_THAT(run.out(), testing::EndsWith("✓ Email updated for alice2\nEmail:               new@x.io\n"));
  EXPECT_THAT(run.err(), HasSubstr("Warning: Changing a user's email affects their login. This cannot be undone.\n"));
}

TEST_F(UsersWrite, WritesNeedAnExactNameAndFetchFailuresAreWrapped) {
  // The search's only hit is "alice"; "ali" is not her name, so nothing is changed.
  for (auto* fn : {+[](const commands::RunContext& ctx) { commands::runUsersUpdate(ctx, "ali", {.free = "true"}); },
                   +[](const commands::RunContext& ctx) { commands::runUsersUpdateEmail(ctx, "ali", "e@x", true); }}) {
    api.clear();
    TestRun run(api);
    // fn is a plain function pointer. The unary plus converts each lambda to one, because two
    // lambdas have different types and could not share a list. Neither call would ask a question,
    // so the failure can come only from the name.
    Outcome o = outcomeOf([&] { fn(run.ctx); });
    EXPECT_THAT(o.text, StartsWith("no user named \"ali\""));
    EXPECT_EQ(api.count("PATCH", "/api/v1/admin/users/*"), 0u);
  }
  // `users show` keeps taking the single hit.
  TestRun show(api);
  commands::runUsersShow(show.ctx, "ali");
  EXPECT_THAT(show.out(), HasSubstr("Username:            alice\n"));

  // Replaces the fixture's detail answer while the search keeps working, so the name resolves and
  // the failure falls on the read that follows.
  api.on("GET", std::string("/api/v1/admin/users/") + kU1, 404, R"({"error":"not found"})");
  TestRun run(api);
  // The final true turns the question off, yet the user is still read before the change, and the
  // 404 from that read sets exit code 3.
  Outcome o = outcomeOf([&] { commands::runUsersUpdateEmail(run.ctx, "alice", "e@x", true); });
  EXPECT_EQ(o.code, 3);
  EXPECT_THAT(o.text, StartsWith("fetch user: "));
}

TEST_F(UsersWrite, WritesGoThroughTheApprovalGate) {
  struct Case {
    const char* name;
    std::string method, path;
    std::function<void(const commands::RunContext&)> run;
  };
  const std::string userPath = std::string("/api/v1/admin/users/") + kU1;
  // No case may stop at a question, as the runs have no input: create asks none, the free option
  // is not a login field, and update-email is told not to ask. It also receives an id, which skips
  // the search.
  const Case cases[] = {
      {"create", "POST", "/api/v1/admin/users",
       [](const commands::RunContext& ctx) { commands::runUsersCreate(ctx, "tess", "t@x", "pw", {.emailDomain = "", .password = ""}); }},
      {"update", "PATCH", userPath,
       [](const commands::RunContext& ctx) { commands::runUsersUpdate(ctx, "alice", {.free = "false"}); }},
      {"update-email", "PATCH", userPath,
       [](const commands::RunContext& ctx) { commands::runUsersUpdateEmail(ctx, kU1, "e@x", true); }},
  };
  for (const auto& c : cases) {
    for (const char* decision : {"approved", "denied", "expired"}) {
      SCOPED_TRACE(std::string(c.name) + " " + decision);
      api.clear();
      const nlohmann::json ok = {{"user", {{"id", kU1}, {"username", "alice"}}}};
      // Takes the place of the fixture's plain answer for this path, and is registered again each
      // round so that the first attempt always meets the challenge.
      api.onSequence(c.method, c.path, {adminApprovalChallenge(), bench::Reply::json(200, ok)});
      // Overrides the approval that the fixture registered, so that each round gets its own
      // decision.
      api.on("GET", "/api/v1/confirmations/c1", 200, nlohmann::json{{"status", decision}});
      TestRun run(api);
      Outcome o = outcomeOf([&] { c.run(run.ctx); });
      // The method is part of the filter, so reads of the same path are not counted, only the
      // attempts to write.
      const auto sent = api.find(c.method, c.path);
      // The link is printed in every round, because it must be shown before the decision is known.
      EXPECT_THAT(run.err(), HasSubstr("Approve here: https://x/c1"));
      if (std::string(decision) == "approved") {
        EXPECT_EQ(o.code, 0) << o.text;
        // Two attempts are expected, the challenged one and its repeat. The assertion also guards
        // the index on the next line.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
        EXPECT_THAT(run.out(), StartsWith("✓ "));
      } else {
        // A denied and an expired approval end alike: exit code 6, no repeat of the write, and
        // nothing on standard output that could be taken for success.
        EXPECT_EQ(o.code, 6);
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(run.out(), "");
      }
    }
  }
}

}  // namespace
}  // namespace vandu::admintest
