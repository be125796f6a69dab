// The lifecycle actions of `instance` against the fake API: each action's request and its way
// through the approval gate, the y/N danger prompts of stop and restart, force-status without
// the gate, and `instance create` with and without its test user.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo.hpp"
#include "commands/instance/instance_create.hpp"
#include "commands/instance/test_user.hpp"
#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Lifecycle = ResolvingBench;

// Every gated action: the first request is held back for approval c1, the approved rerun
// carries the approval id once, and the success line follows.
TEST_F(Lifecycle, EachActionsRequestGoesThroughTheApprovalGate) {
  // The commands name `alpha`, but the paths carry its full id, so each case also checks that the
  // name was resolved through the instance list.
  const std::string base = fmt::format("/api/v1/instances/{}", kID);
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string out;  // what stdout begins with
    nlohmann::json body;  // expected request body (null: none)
  };
  // The success lines show the first eight characters of the id. `-y` and `--yes` answer the
  // danger prompt in advance, before or after the name; without them stop and restart would wait
  // for an answer. `--no-user` keeps create to a single kind of POST.
  const Case cases[] = {
      {{"instance", "show", "alpha"}, "GET", base, "ID:                  " + std::string(kID) + "\n", nullptr},
      {{"instance", "start", "alpha"}, "POST", base + "/start", "✓ Instance aaaaaaaa started\n", nullptr},
      {{"instance", "stop", "alpha", "-y"}, "POST", base + "/stop", "✓ Instance aaaaaaaa stopped\n", nullptr},
      {{"instance", "restart", "--yes", "alpha"}, "POST", base + "/restart",
       "✓ Instance aaaaaaaa restart enqueued\n", nullptr},
      {{"instance", "restart-gateway", "alpha"}, "POST", base + "/restart_gateway",
       "✓ Gateway restarted for instance aaaaaaaa\n", nullptr},
      {{"instance", "rename", "alpha", "Alpha-2"}, "POST", base + "/rename", "✓ Instance renamed to Alpha-2\n",
       {{"name", "Alpha-2"}}},
      {{"instance", "create", "newbox", "--no-user", "--desc", "d"}, "POST", "/api/v1/instances",
       "✓ Instance 'newbox' created\n{\n  \"ok\": true\n}\n", {{"name", "newbox"}, {"description", "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    api.clear();
    // `show` needs a record to print, while the other actions get a plain acknowledgement. Create
    // prints the reply after its success line, which is why its expected output holds `"ok":
    // true`.
    nlohmann::json okBody = c.method == "GET" ? nlohmann::json{{"id", kID}, {"name", "alpha"}} : nlohmann::json{{"ok", true}};
    // The answers are used in order: the first request meets the challenge and the second
    // succeeds. An action that gave up after the challenge would never reach the 200 or its
    // success line.
    api.onSequence(c.method, c.path, {approvalChallenge(), Reply::json(200, okBody)});
    std::vector<std::string> args = c.args;
    args.push_back("--no-color");
    RunResult r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.out, StartsWith(c.out));
    // The approval notice goes to stderr, so stdout begins with the success line even when the
    // action had to wait.
    EXPECT_THAT(r.err, HasSubstr("\n→ Approval required before this action can proceed.\n"
                                 "  Approve this action\n  Approve here: https://x/c1\n"));
    auto sent = api.find(c.method, c.path);
    // Exactly two requests: the first cannot know an approval id yet, and the second must carry
    // `c1`. A third would mean that an approved action was sent again.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].hasHeader("X-Confirmation-Id"));
    EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
    // `nullptr` in the table becomes JSON null and stands for a request without a body, so the raw
    // text is compared; parsing an empty body as JSON would fail.
    if (c.body.is_null()) {
      EXPECT_EQ(sent[1].body, "");
    } else {
      EXPECT_EQ(sent[1].json(), c.body);
    }
  }
}

TEST_F(Lifecycle, JsonPrintsTheRepliesSortedAndParseable) {
  api.on("POST", "/api/v1/instances/*/start", 200, R"({"status":"starting","id":"x"})");
  api.on("POST", "/api/v1/instances/*/rename", 200, R"({"name":"z"})");
  api.on("POST", "/api/v1/instances", 201, R"({"id":"n1","name":"nb"})");
  // These are path segments, so the gateway action has an underscore here, while the command line
  // below spells it with a hyphen.
  for (const char* action : {"stop", "restart", "restart_gateway"}) {
    api.on("POST", std::string("/api/v1/instances/*/") + action, 200, R"({"queued":true})");
  }
  api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200, nlohmann::json{{"id", kID}, {"name", "alpha"}});
  // Stop and restart are given without `-y`; with `-o json` they do not ask, so the loop needs no
  // input.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"instance", "show", "alpha", "-o", "json"},
           {"instance", "stop", "alpha", "-o", "json"},
           {"instance", "restart", "alpha", "-o", "json"},
           {"instance", "restart-gateway", "alpha", "-o", "json"},
           {"instance", "start", "alpha", "-o", "json"},
           {"instance", "rename", "alpha", "z", "-o", "json"},
           {"instance", "create", "nb", "--no-user", "-o", "json"}}) {
    RunResult r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    // jq confirms that stdout is one valid document with nothing mixed in, and the `{\n` start
    // pins the indented form, which jq alone would not check.
    EXPECT_TRUE(jqParses(r.out)) << r;
    EXPECT_THAT(r.out, StartsWith("{\n"));
  }
  // The service sent `status` before `id`; the printed order is alphabetical, so the output does
  // not depend on the order of the reply.
  RunResult start = cli.run({"instance", "start", "alpha", "-o", "json"});
  EXPECT_EQ(start.out, "{\n  \"id\": \"x\",\n  \"status\": \"starting\"\n}\n");
}

TEST_F(Lifecycle, RenameClearsTheNameCache) {
  api.on("POST", "/api/v1/instances/*/rename", 200, R"({"ok":true})");
  api.on("POST", "/api/v1/instances/*/start", 200, R"({"ok":true})");
  // Resolving `alpha` makes the first list request and would leave the names cached. The counts in
  // this test add up, since the recorded requests are not cleared: one here, two after the next
  // command, and still two at the end.
  ASSERT_EQ(cli.run({"instance", "rename", "alpha", "beta"}).exitCode, 0);
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 1u);
  // The next lookup fetches the list afresh …
  ASSERT_EQ(cli.run({"instance", "start", "bravo"}).exitCode, 0);
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 2u);
  // … while without a rename the cached list answers.
  ASSERT_EQ(cli.run({"instance", "start", "alpha"}).exitCode, 0);
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 2u);
}

TEST_F(Lifecycle, DangerPromptAnswers) {
  api.on("POST", "/api/v1/instances/*/stop", 200, R"({"ok":true})");
  api.on("POST", "/api/v1/instances/*/restart", 200, R"({"ok":true})");
  // The address in the warning is a build setting, so the expected text is put together from the
  // same constant and holds for any build.
  const std::string stopPrompt = std::string("Warning: Your Vandu will become unresponsive. To restart it, go to ") +
                                 buildinfo::ServiceOrigin + "\nContinue? [y/N] ";
  const std::string restartPrompt =
      "Warning: This will reboot the VM. Your Vandu will be temporarily unavailable.\nContinue? [y/N] ";
  struct Case {
    std::string command;
    std::optional<std::string> input;  // none: stdin closed
    bool sent;
  };
  // `y` and `yes` go ahead. A bare Enter takes the default N, and an input that ends at once or a
  // closed stdin also counts as no, so a script without a terminal cannot stop an instance by
  // accident.
  const Case cases[] = {
      {"stop", "y\n", true},   {"stop", "yes\n", true}, {"stop", "n\n", false},
      {"stop", "", false},     {"stop", std::nullopt, false}, {"restart", "y\n", true},
      {"restart", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input.value_or("<closed>"));
    // Drops the recorded requests but keeps the answers registered above, so the counts of 1 and 0
    // below belong to this case alone.
    api.clear();
    RunResult r = cli.run({"instance", c.command, "alpha", "--no-color"}, [&](bench::RunOptions& o) {
      // An empty string gives the command an open stdin that ends at once, while no value closes
      // stdin altogether; the two are separate cases for the prompt reader.
      if (c.input) o.input = *c.input;
      else o.closeStdin = true;
    });
    EXPECT_THAT(r.err, HasSubstr(c.command == "stop" ? stopPrompt : restartPrompt));
    const std::string path = "/api/v1/instances/*/" + c.command;
    if (c.sent) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(api.count("POST", path), 1u);
    } else {
      // A refusal is an error with exit code 1, not a quiet success, so a calling script can tell
      // that nothing was stopped. The POST count of 0 shows that the question comes before the
      // request.
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, EndsWith("aborted\n"));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(api.count("POST", path), 0u);
    }
  }

  // Under -o json the prompt is not shown and the request goes out.
  api.clear();
  // stdin is closed on purpose: if the command still asked, it would read no answer and abort, as
  // in the cases above, and no POST would be counted.
  RunResult j = cli.run({"instance", "stop", "alpha", "-o", "json"}, [](bench::RunOptions& o) { o.closeStdin = true; });
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_THAT(j.err, ::testing::Not(HasSubstr("Continue?")));
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/stop"), 1u);
}

TEST_F(Lifecycle, ForceStatusSkipsTheGateAndPrintsTheReplyAsJson) {
  api.on("POST", "/api/v1/admin/instances/*/force_status", 200, R"({"status":"running","id":"a"})");
  RunResult r = cli.run({"instance", "force-status", "alpha", "running"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The reply is printed as sorted JSON although no `-o json` was given; this command has no
  // success line of its own.
  EXPECT_EQ(r.out, "{\n  \"id\": \"a\",\n  \"status\": \"running\"\n}\n");
  EXPECT_EQ(api.last("POST", "/api/v1/admin/instances/*/force_status").json(), nlohmann::json({{"status", "running"}}));
  // The pattern with `*` would match any id, so the recorded path is compared in full to show that
  // `alpha` became `kID`.
  EXPECT_EQ(api.last("POST", "/api/v1/admin/instances/*/force_status").path,
            fmt::format("/api/v1/admin/instances/{}/force_status", kID));

  // The newer answer takes the place of the 200 registered above, so the second run meets the
  // challenge.
  api.on("POST", "/api/v1/admin/instances/*/force_status", approvalChallenge());
  RunResult denied = cli.run({"instance", "force-status", "alpha", "weird"});
  EXPECT_EQ(denied.exitCode, 2) << denied;
  // The fixture would grant `c1` at the first poll, so a count of 0 means that the command never
  // asked, and not that the approval was refused.
  EXPECT_EQ(api.count("GET", "/api/v1/confirmations/c1"), 0u);
}

TEST_F(Lifecycle, WrongArgumentCountsSendNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"instance", "rename", "alpha"}, {"instance", "force-status", "alpha"}, {"instance", "start"}}) {
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
  }
  // The identity lookup is filtered out, but a request for the instance list would count. The
  // arguments are therefore checked before any name is resolved.
  EXPECT_TRUE(commandRequests(api).empty());
}

// ---- create and its test user ---------------------------------------------------------------------

TEST(TestUser, NameFromTheInstanceName) {
  struct Case {
    std::string in, want;
  };
  // Letters become lower case, ASCII letters, digits and `_` stay, and the rest is dropped:
  // `My-Instance.01` gives `myinstance01`, and `ÄÖ` disappears. The part after `test_` is cut to
  // 30 characters. An existing `test` is not merged with the prefix, and a name with nothing
  // usable leaves the bare prefix.
  const Case cases[] = {
      {"My-Instance.01", "test_myinstance01"},
      {std::string(40, 'a') , "test_" + std::string(30, 'a')},
      {"Ab_Cd ÄÖ 9", "test_ab_cd9"},
      {"test-123456", "test_test123456"},
      {"--", "test_"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::testUserName(c.in), c.want) << c.in;
}

TEST(TestUser, SettingsAndPasswords) {
  // A fixed password does not make up for a missing domain: without one there is no address to
  // give the user, so the call throws.
  EXPECT_THROW(commands::makeTestUser("box", {.emailDomain = "", .password = "p"}), Error);
  auto fixed = commands::makeTestUser("Box", {.emailDomain = "example.test", .password = "pw"});
  EXPECT_EQ(fixed.name, "test_box");
  EXPECT_EQ(fixed.email, "test_box@example.test");
  EXPECT_EQ(fixed.password, "pw");
  // This flag later decides whether the password is shown: a generated one is printed once, a
  // fixed one is not printed.
  EXPECT_FALSE(fixed.generatedPassword);

  // Two calls with the same input must give different passwords, so the value cannot be derived
  // from the instance name.
  auto a = commands::makeTestUser("box", {.emailDomain = "example.test", .password = ""});
  auto b = commands::makeTestUser("box", {.emailDomain = "example.test", .password = ""});
  EXPECT_TRUE(a.generatedPassword);
  EXPECT_EQ(a.password.size(), 24u);
  EXPECT_NE(a.password, b.password);
  // The cast is needed because `std::isalnum` has undefined behaviour for negative values, which a
  // plain `char` can hold.
  for (char ch : a.password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << a.password;
}

TEST_F(Lifecycle, CreateWithTheBuildsTestUserSettings) {
  api.on("POST", "/api/v1/instances", 201, R"({"id":"n1"})");
  api.on("POST", "/api/v1/admin/users", 201, R"({"user":{"id":"u1234567-89"}})");
  RunResult r = cli.run({"instance", "create", "My-Box", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The message is printed before the settings are checked, so it appears in both kinds of build.
  EXPECT_THAT(r.err, HasSubstr("Creating test user 'test_mybox'...\n"));
  // The binary carries its settings from the build, so the test looks at the same constant and
  // checks the branch that applies. In both, the command succeeds and stdout is the same.
  if (std::string(buildinfo::TestUserEmailDomain).empty()) {
    // No domain in this build: said plainly, and the instance is made without a user.
    EXPECT_THAT(r.err, HasSubstr("Warning: Could not create test user: this build has no test-user e-mail "
                                 "domain (set VANDU_TEST_USER_EMAIL_DOMAIN when building)\n"));
    EXPECT_EQ(api.count("POST", "/api/v1/admin/users"), 0u);
    // The key must be absent, not null or empty, when there is no user to name.
    EXPECT_FALSE(api.last("POST", "/api/v1/instances").json().contains("user_id"));
  } else {
    EXPECT_EQ(api.last("POST", "/api/v1/admin/users").json()["email"],
              std::string("test_mybox@") + buildinfo::TestUserEmailDomain);
    EXPECT_EQ(api.last("POST", "/api/v1/instances").json()["user_id"], "u1234567-89");
  }
  EXPECT_EQ(r.out, "✓ Instance 'My-Box' created\n{\n  \"id\": \"n1\"\n}\n");

  // --user-id makes no user and sends the id; --no-user sends none.
  api.clear();
  ASSERT_EQ(cli.run({"instance", "create", "b2", "--user-id", "U9", "--server", "host-3", "--owner", "o"}).exitCode, 0);
  EXPECT_EQ(api.count("POST", "/api/v1/admin/users"), 0u);
  // The whole body is compared, so options that were not given, such as the description, must not
  // appear as empty fields.
  EXPECT_EQ(api.last("POST", "/api/v1/instances").json(),
            nlohmann::json({{"name", "b2"}, {"owner", "o"}, {"user_id", "U9"}, {"server", "host-3"}}));
}

// Runs the command body directly with settings passed in, so these tests do not depend on the
// build's test-user domain and reach the branches that create a user in any build.
class CreateInProcess : public ::testing::Test {
 protected:
  CreateInProcess() { approveAtOnce(api); }
  FakeAPI api;
  const commands::TestUserSettings generated{.emailDomain = "example.test", .password = ""};
};

TEST_F(CreateInProcess, MakesTheTestUserAndShowsAGeneratedPasswordOnce) {
  api.on("POST", "/api/v1/admin/users", 201, R"({"user":{"id":"u1234567-89","username":"x"}})");
  api.on("POST", "/api/v1/instances", 201, R"({"id":"n1"})");
  TestRun run(api);
  commands::runInstanceCreate(run.ctx, "My-Instance.01", {}, generated);

  nlohmann::json user = api.last("POST", "/api/v1/admin/users").json();
  EXPECT_EQ(user["username"], "test_myinstance01");
  EXPECT_EQ(user["email"], "test_myinstance01@example.test");
  // The password is random, so it is taken from the request and then looked for in the output;
  // this proves that the password shown is the one the service received.
  const std::string password = user["password"];
  EXPECT_EQ(password.size(), 24u);
  // The message shortens the id to eight characters, `u1234567`, while the instance request below
  // must carry the full `u1234567-89`.
  EXPECT_EQ(run.err(), "Creating test user 'test_myinstance01'...\n"
                       "Test user created: test_myinstance01 (id: u1234567)\n"
                       "Test user password (shown once): " + password + "\n");
  // stdout is what gets piped or saved, so the password must stay on stderr.
  EXPECT_EQ(run.out().find(password), std::string::npos);
  EXPECT_EQ(api.last("POST", "/api/v1/instances").json(),
            nlohmann::json({{"name", "My-Instance.01"}, {"user_id", "u1234567-89"}}));
}

TEST_F(CreateInProcess, ApprovedRerunKeepsTheUserOfTheFirstRun) {
  api.on("POST", "/api/v1/admin/users", 201, R"({"user":{"id":"u1"}})");
  api.onSequence("POST", "/api/v1/instances", {approvalChallenge(), Reply::json(201, {{"id", "n1"}})});
  TestRun run(api);
  commands::runInstanceCreate(run.ctx, "box", {}, {.emailDomain = "example.test", .password = "set-by-build"});

  // The approval repeats the instance request, not the making of the user. If the user were made
  // inside the repeated step, there would be two POSTs here, and the second could clash with the
  // name just taken.
  EXPECT_EQ(api.count("POST", "/api/v1/admin/users"), 1u);
  EXPECT_EQ(api.last("POST", "/api/v1/admin/users").json()["password"], "set-by-build");
  auto creates = api.find("POST", "/api/v1/instances");
  ASSERT_EQ(creates.size(), 2u);
  // The approved request must still name the user made before the challenge; otherwise that user
  // would be left without an instance.
  EXPECT_EQ(creates[1].json()["user_id"], "u1");
  EXPECT_EQ(creates[1].header("X-Confirmation-Id"), "c1");
  // A password fixed by the build is known already, so not even the label of the password line may
  // appear.
  EXPECT_THAT(run.err(), ::testing::Not(HasSubstr("password")));
}

TEST_F(CreateInProcess, FailedUserCreationIsOnlyAWarning) {
  api.on("POST", "/api/v1/admin/users", 422, R"({"error":"username taken"})");
  api.on("POST", "/api/v1/instances", 201, R"({"id":"n1"})");
  TestRun run(api, Format::JSON);
  commands::runInstanceCreate(run.ctx, "box", {}, generated);
  // The reason given by the service follows the warning, and the run continues: the instance is
  // still created, without a `user_id`.
  EXPECT_THAT(run.err(), HasSubstr("Warning: Could not create test user: "));
  EXPECT_THAT(run.err(), HasSubstr("username taken"));
  EXPECT_FALSE(api.last("POST", "/api/v1/instances").json().contains("user_id"));
  // In JSON mode stdout holds the reply alone. The warning went to stderr, so a script can parse
  // the output even when the user could not be made.
  EXPECT_EQ(run.out(), "{\n  \"id\": \"n1\"\n}\n");
}

}  // namespace
}  // namespace vandu::instancetest
