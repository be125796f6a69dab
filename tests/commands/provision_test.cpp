// `provision`: the bounded poll with its spinner, and whole runs in process against the fake API
// with a fixed clock and no real sleeping (finished, VM failed, VM timed out, gateway never
// ready, no test user, JSON), plus runs of the built binary.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/credentials.hpp"
#include "commands/instance/provision.hpp"
#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The callback gets attempt numbers counted from 1 and returns true when done. The fake clock
// records each requested sleep in milliseconds, so the waits can be checked without passing time.
TEST(PollWithSpinner, StopsAtDoneAtAnErrorOrAfterTheLastAttempt) {
  bench::FakeClock fake;
  std::vector<int> attempts;
  output::StringIO cap;
  const commands::RunContext ctx{.io = cap.io(), .clock = fake.clock()};
  // A reference to the clock's own list, so clear() below resets what the clock has recorded.
  std::vector<long>& sleeps = fake.sleeps;

  // Attempts 1 and 2 are each followed by a 7 ms sleep, and attempt 3 returns at once: three
  // attempts, two sleeps.
  commands::pollWithSpinner(ctx, "m", 5, milliseconds(7), [&](int n) { attempts.push_back(n); return n == 3; });
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sleeps, (std::vector<long>{7, 7}));

  attempts.clear();
  sleeps.clear();
  // Running out of attempts is a normal return, not an exception, so a caller has to keep track
  // itself of whether the condition was met.
  commands::pollWithSpinner(ctx, "m", 4, milliseconds(7), [&](int n) { attempts.push_back(n); return false; });
  EXPECT_EQ(attempts.size(), 4u);
  EXPECT_EQ(sleeps.size(), 4u) << "the last attempt is followed by a sleep too";

  attempts.clear();
  // An exception from the callback leaves the poll at once and is not retried, which is how a
  // failed VM can end the wait early.
  EXPECT_THROW(commands::pollWithSpinner(ctx, "m", 4, milliseconds(7),
                                         [&](int n) -> bool { attempts.push_back(n); throw Error("stop"); }),
               Error);
  EXPECT_EQ(attempts.size(), 1u);
  // Not a terminal: the spinner draws nothing.
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
}

// The constructor sets up replies for a run that succeeds at the first check. Each test then
// replaces only the routes or settings it is about, before calling runProvision.
class ProvisionRun : public ::testing::Test {
 protected:
  ProvisionRun() {
    // With an empty password the run generates one, which the tests read back from the recorded
    // user request.
    env.testUser = {.emailDomain = "example.test", .password = ""};
    api.on("POST", "/api/v1/admin/users", 201, R"({"user":{"id":"u1234567-abc"}})");
    api.on("POST", "/api/v1/instances", 201,
           nlohmann::json{{"id", kID}, {"name", "test-42"}, {"domain", "test-42.example"}});
    api.on("POST", "/api/v1/instances/*/configure", 200, R"({"queued":true})");
    answerDiagnose({"running"}, {true});
  }
  // Diagnose answers in turn: VM statuses first, then gateway-token states (last one repeats).
  void answerDiagnose(const std::vector<std::string>& statuses, const std::vector<bool>& tokens) {
    // The replies form one queue shared by both waits. The VM wait takes statuses until it sees
    // "running", and the gateway wait continues from there, so {"running"}, {false} gives one
    // reply to the first wait and the rest to the second.
    std::vector<Reply> replies;
    for (const auto& s : statuses) {
      // Status replies deny the token, so a "running" status alone can never pass for a ready
      // gateway.
      replies.push_back(Reply::json(200, {{"instance", {{"id", kID}, {"status", s}}},
                                          {"connectivity", {{"has_gateway_token", false}}}}));
    }
    for (bool t : tokens) {
      replies.push_back(Reply::json(200, {{"instance", {{"id", kID}, {"status", "running"}}},
                                          {"connectivity", {{"has_gateway_token", t}}}}));
    }
    api.onSequence("GET", "/api/v1/instances/*/diagnose", replies);
  }
  // A run context whose wall clock reads Unix time 1700000042, so the default name is test-42.
  struct Run : TestRun {
    Run(const FakeAPI& api, Format format = Format::Table) : TestRun(api, format) {
      // The default name is derived from the wall clock, so a fixed time makes the names in
      // requests and output repeatable.
      clock.wall = base::Clock::Wall::time_point(std::chrono::seconds(1700000042));
    }
  };
  FakeAPI api;
  commands::ProvisionEnv env;
};

TEST_F(ProvisionRun, FinishedWithAGeneratedPasswordShownOnceInTheSummary) {
  // The empty argument list makes the run choose the default name; the other tests in this fixture
  // pass "box".
  Run run(api);
  commands::runProvision(run.ctx, {}, {}, env);

  nlohmann::json user = api.last("POST", "/api/v1/admin/users").json();
  // The user name is "test_" plus the instance name without its hyphen: test-42 gives test_test42.
  EXPECT_EQ(user["username"], "test_test42");
  EXPECT_EQ(user["email"], "test_test42@example.test");
  // The generated value differs from run to run, so it is taken from the request and then expected
  // unchanged in the summary.
  const std::string password = user["password"];
  ASSERT_EQ(password.size(), 24u);
  // The request carries the full user id, while the progress text below shows its first eight
  // characters: u1234567-abc becomes u1234567.
  EXPECT_EQ(api.last("POST", "/api/v1/instances").json(),
            nlohmann::json({{"name", "test-42"}, {"user_id", "u1234567-abc"}}));
  // Without a Telegram token the body is still an empty JSON object, not a missing body.
  EXPECT_EQ(api.last("POST", "/api/v1/instances/*/configure").json(), nlohmann::json::object());
  // Both waits are satisfied by their first check, and a successful attempt is not followed by a
  // sleep.
  EXPECT_TRUE(run.clock.sleeps.empty());

  // Progress goes to standard error and the summary to standard output. Comparing the whole text
  // also proves that the password does not appear among the progress lines here.
  EXPECT_EQ(run.err(),
            "\n[1/5] Creating instance 'test-42'...\n"
            "  User: test_test42 (u1234567)\n"
            "  Instance: aaaaaaaa\n"
            "  Domain:   test-42.example\n"
            "\n[2/5] Waiting for VM to be running...\n"
            "  VM is running\n"
            "\n[3/5] Configuring instance...\n"
            "  Configuration enqueued\n"
            "\n[4/5] Waiting for gateway...\n"
            "\n[5/5] Done!\n\n");
  EXPECT_EQ(run.out(),
            "Name:                test-42\n"
            "Domain:              https://test-42.example\n"
            "Instance ID:         aaaaaaaa-1111-2222-3333-444444444444\n"
            "Username:            test_test42\n"
            "Password:            " + password + "\n"
            "Gateway:             ready\n"
            "\n"
            "✓ Instance is ready\n");
}

TEST_F(ProvisionRun, VMFailureEndsAtOnce) {
  // Two "provisioning" replies cost one 5000 ms sleep each, and "failed" on the third check ends
  // the run without another sleep or a configure request.
  answerDiagnose({"provisioning", "provisioning", "failed"}, {});
  Run run(api);
  try {
    commands::runProvision(run.ctx, {"box"}, {}, env);
    // Reached only if nothing was thrown; FAIL reports that and returns from the test.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "provisioning failed");
  }
  EXPECT_EQ(run.clock.sleeps, (std::vector<long>{5000, 5000}));
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/configure"), 0u);
}

TEST_F(ProvisionRun, VMWaitIsBoundedAndSaysTheLastStatus) {
  // The single reply repeats for each check, so the VM wait uses up all its attempts.
  answerDiagnose({"provisioning"}, {});
  Run run(api);
  try {
    commands::runProvision(run.ctx, {"box"}, {}, env);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for provisioning (last status: provisioning)");
  }
  EXPECT_EQ(api.count("GET", "/api/v1/instances/*/diagnose"), 60u);
  // There are as many sleeps as checks, because the last attempt is followed by one too. At 5000
  // ms each, the VM wait is limited to about five minutes of sleeping.
  EXPECT_EQ(run.clock.sleeps.size(), 60u);

  // No diagnose call ever succeeds: the status is empty.
  api.on("GET", "/api/v1/instances/*/diagnose", 502, "bad gateway");
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the error.
  // Failed diagnose calls do not end the wait; they only leave no status to report.
  EXPECT_THROW(
      {
        try {
          commands::runProvision(run.ctx, {"box"}, {}, env);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "timed out waiting for provisioning (last status: )");
          throw;
        }
      },
      Error);
}

TEST_F(ProvisionRun, GatewayThatNeverGetsItsTokenIsReportedNotReady) {
  answerDiagnose({"running"}, {false});
  Run run(api);
  commands::runProvision(run.ctx, {"box"}, {}, env);  // no error
  // The VM wait takes one check, then the gateway wait makes 36 that all find no token. Unlike a
  // VM timeout, this ends in a normal summary.
  EXPECT_EQ(api.count("GET", "/api/v1/instances/*/diagnose"), 1u + 36u);
  EXPECT_THAT(run.err(), HasSubstr("\n[4/5] Waiting for gateway...\n"
                                   "  Timed out waiting for the gateway token (36 checks); continuing\n"));
  EXPECT_THAT(run.out(), EndsWith("Gateway:             not ready (may still be configuring)\n"));
}

TEST_F(ProvisionRun, WithoutATestUserTheInstanceHasNoUser) {
  env.testUser.emailDomain.clear();  // a build without the setting
  Run run(api);
  // The missing user only produces a warning. The run goes on, and the server option is passed
  // through to the creation request.
  commands::runProvision(run.ctx, {"box"}, {.server = "host-9"}, env);
  EXPECT_THAT(run.err(), HasSubstr("  Warning: could not create test user: this build has no test-user e-mail "
                                   "domain (set VANDU_TEST_USER_EMAIL_DOMAIN when building)\n"));
  EXPECT_EQ(api.count("POST", "/api/v1/admin/users"), 0u);
  // The objects must match exactly, so a null or empty user_id would fail here; the key has to be
  // absent.
  EXPECT_EQ(api.last("POST", "/api/v1/instances").json(), nlohmann::json({{"name", "box"}, {"server", "host-9"}}));
  EXPECT_THAT(run.out(), Not(HasSubstr("Username")));
  EXPECT_THAT(run.out(), Not(HasSubstr("Password")));
}

TEST_F(ProvisionRun, SavedTelegramTokenIsUsedAndOnlyADifferentOneIsSaved) {
  // One fixed reply satisfies both the VM wait and the gateway wait, so it serves the three runs
  // below.
  api.on("GET", "/api/v1/instances/*/diagnose", 200,
         R"({"instance":{"status":"running"},"connectivity":{"has_gateway_token":true}})");
  {
    Run run(api);
    auth::SaveProvisionTokens("111:saved");
    // No token is given in the options, so the stored one is picked up, sent to configure and
    // mentioned in the progress text and the closing hint.
    commands::runProvision(run.ctx, {"box"}, {}, env);
    EXPECT_THAT(run.err(), HasSubstr("Using saved Telegram token\n"));
    EXPECT_THAT(run.err(), HasSubstr("\n[3/5] Configuring with Telegram token...\n"));
    EXPECT_EQ(api.last("POST", "/api/v1/instances/*/configure").json(),
              nlohmann::json({{"telegram_bot_token", "111:saved"}}));
    EXPECT_THAT(run.out(), EndsWith("\n✓ Send a message to the Telegram bot to complete pairing\n"));
  }
  // A token equal to the stored one is not saved again; a new one is.
  Run run(api);
  auth::SaveProvisionTokens("111:saved");
  // A token given explicitly takes precedence, so "Using saved" must not appear even though the
  // value is the same as the stored one.
  commands::runProvision(run.ctx, {"box"}, {.telegram = "111:saved", .saveTokens = true}, env);
  EXPECT_THAT(run.err(), Not(HasSubstr("Token saved")));
  EXPECT_THAT(run.err(), Not(HasSubstr("Using saved")));
  // This reuses the same run and its captured output, so the two checks for missing text have to
  // come before it.
  commands::runProvision(run.ctx, {"box"}, {.telegram = "222:new", .saveTokens = true}, env);
  EXPECT_THAT(run.err(), HasSubstr("Token saved to config\n"));
  EXPECT_EQ(auth::LoadProvisionTokens(), "222:new");
}

TEST_F(ProvisionRun, JsonPrintsOnlyTheDiagnoseAndShowsAGeneratedPasswordOnStderr) {
  // The extra field "z" and the order of the keys differ from what is printed: the output starts
  // with "connectivity" although "instance" comes first here.
  api.on("GET", "/api/v1/instances/*/diagnose", 200,
         R"({"instance":{"status":"running"},"connectivity":{"has_gateway_token":true},"z":1})");
  Run run(api, Format::JSON);
  commands::runProvision(run.ctx, {"box"}, {}, env);
  EXPECT_TRUE(jqParses(run.out())) << run.out();
  EXPECT_THAT(run.out(), ::testing::StartsWith("{\n  \"connectivity\": {\n"));
  const std::string password = api.last("POST", "/api/v1/admin/users").json()["password"];
  // In JSON mode standard output holds only the diagnose object, so standard error is where the
  // user gets to see the generated password.
  EXPECT_THAT(run.err(), HasSubstr("  Password: " + password + " (shown once)\n"));
  EXPECT_EQ(run.out().find(password), std::string::npos);
}

TEST_F(ProvisionRun, FailedInstanceCreationOrConfigurationEndTheRun) {
  api.on("POST", "/api/v1/instances", 422, R"({"error":"name taken"})");
  {
    Run run(api);
    try {
      commands::runProvision(run.ctx, {"box"}, {}, env);
      FAIL();
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("failed to create instance: "));
    }
  }
  // The status reports success but the body is an array. The run must turn that into its own
  // Error; an exception of the JSON library would fail the expectation.
  api.on("POST", "/api/v1/instances", 201, R"(["not an instance"])");
  {
    Run run(api);
    EXPECT_THROW(commands::runProvision(run.ctx, {"box"}, {}, env), Error);
  }
  // An id without a name or domain is enough to get past creation, so the 500 from configure is
  // what ends this run.
  api.on("POST", "/api/v1/instances", 201, nlohmann::json{{"id", kID}});
  api.on("POST", "/api/v1/instances/*/configure", 500, "boom");
  Run run(api);
  try {
    commands::runProvision(run.ctx, {"box"}, {}, env);
    FAIL();
  } catch (const Error& e) {
    // Only the prefix is compared; it names the step that failed, and the rest of the message is
    // left open.
    EXPECT_THAT(e.what(), ::testing::StartsWith("configuration failed: "));
  }
}

TEST(ProvisionBinary, RunsToTheSummaryAndPrintsJson) {
  FakeAPI api;
  answerAdmin(api);
  api.on("POST", "/api/v1/admin/users", 201, R"({"user":{"id":"u1"}})");
  api.on("POST", "/api/v1/instances", 201, nlohmann::json{{"id", kID}, {"domain", "box.example"}});
  api.on("POST", "/api/v1/instances/*/configure", 200, "{}");
  // The reply is already running and has a token, so both waits finish on their first check and
  // the binary has no interval to sit out.
  api.on("GET", "/api/v1/instances/*/diagnose", 200,
         R"({"instance":{"status":"running"},"connectivity":{"has_gateway_token":true}})");
  CliRunner cli(api);
  quiet(cli);
  RunResult r = cli.run({"provision", "box", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Domain:              https://box.example\n"));
  EXPECT_THAT(r.out, EndsWith("Gateway:             ready\n\n✓ Instance is ready\n"));

  // The same binary and fake service now print JSON, which must parse as a whole, so progress text
  // on standard output would break it.
  RunResult j = cli.run({"provision", "box", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_TRUE(jqParses(j.out)) << j;
  EXPECT_EQ(j.json()["connectivity"]["has_gateway_token"], true);
}

}  // namespace
}  // namespace vandu::instancetest
