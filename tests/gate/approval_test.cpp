// The approval gate against the fake API with an injected clock, the wait loop's timing, and
// the two y/N prompts.
#include "gate/approval.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "commands/root.hpp"
#include "output/io.hpp"
#include "support/fake_api.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"

namespace vandu::gate {
namespace {

using bench::FakeAPI;
using bench::FakeClock;
using bench::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the approval gate with scripted server answers and a clock that moves on only when the
// wait loop sleeps, so half an hour of polling takes no real time. A guarded POST is answered with
// a 403 challenge, the gate prints its prompt, polls the confirmation and, once it is approved,
// sends the POST again with the approval id. The fixture tests run that whole path and read the
// requests, the captured stderr text and the exit code. The later tests call the wait loop or the
// y/N prompts alone.
const char* kAction = "/api/v1/instances/11111111-2222-3333-4444-555555555555/start";
const char* kPoll = "/api/v1/confirmations/c1";

// An empty message leaves the member out of the body altogether instead of sending it as "", so a
// test can see the prompt without its message line.
Reply challenge(const std::string& message = "m") {
  nlohmann::json body = {{"error", "confirmation_required"},
                         {"confirmation_id", "c1"},
                         {"confirmation_url", "https://x/c1"}};
  if (!message.empty()) body["message"] = message;
  return Reply::json(403, body);
}

class ApprovalTest : public ::testing::Test {
 protected:
  // Runs the guarded POST through the gate, polling with the fake clock.
  std::string runGate() {
    // The action takes no argument and runs once per attempt: first to draw the challenge, then
    // again after approval. The id the gate adds must therefore reach the second POST without the
    // lambda's help.
    return withConfirmationOn(
        client, [&] { return client.Post(kAction); },
        [&](const std::string& id) {
          // The deadline is counted from the moment the wait begins, so a test may change
          // waitLimit at any time before it calls runGate.
          pollForApprovalWith([&](const std::string& i) { return client.GetConfirmation(i); }, id,
                              clock.steady + waitLimit, clock.clock());
        });
  }
  // Hands back the exception itself, so that one run can be checked for both its text and its exit
  // code. ADD_FAILURE is used because FAIL returns without a value, which does not compile in a
  // function that has a result.
  std::exception_ptr gateError() {
    try {
      runGate();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the gate did not fail";
    return nullptr;
  }

  // Members are built in this order: api has to stand before client, whose initializer asks it for
  // the URL.
  bench::UserEnv u;
  FakeAPI api;
  api::Client client{api.url(), "k"};
  FakeClock clock;
  std::chrono::seconds waitLimit = kApprovalWaitLimit;
  output::CapturedIO io;
};

TEST_F(ApprovalTest, ApprovedActionRunsAgainWithTheApprovalIdOnce) {
  api.onSequence("POST", kAction, {challenge(), Reply::json(200, {{"ok", true}})});
  api.onSequence("GET", kPoll, {Reply::json(200, {{"status", "pending"}}),
                                Reply::json(200, {{"status", "approved"}})});
  EXPECT_EQ(runGate(), R"({"ok":true})");
  EXPECT_EQ(io.err(),
            "\n"
            "→ Approval required before this action can proceed.\n"
            "  m\n"
            "  Approve here: https://x/c1\n"
            "  (waiting — Ctrl-C to abort)\n"
            "✓ approved\n");
  EXPECT_EQ(io.out(), "");
  // The first poll comes at once and only the pending answer costs a sleep, so two polls leave one
  // entry of 2000 ms.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000}));

  auto reqs = api.requests();
  // POST, GET, GET, POST. The check is fatal because reqs[3] is read below.
  ASSERT_EQ(reqs.size(), 4u);
  int carrying = 0;
  for (const auto& r : reqs) carrying += r.hasHeader("X-Confirmation-Id");
  EXPECT_EQ(carrying, 1);
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].header("X-Confirmation-Id"), "c1");
}

// Denied and expired exit with 6, while a status the gate does not know exits with 1. Status is
// compared with its case, so "APPROVED" is an unknown word and not an approval.
TEST_F(ApprovalTest, DecisionsOtherThanApprovalEndTheWait) {
  struct Case {
    nlohmann::json status;
    std::string text;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{{"status", "denied"}, {"denial_reason", "no"}}, "confirmation denied: no", 6},
      {{{"status", "denied"}}, "confirmation denied", 6},
      {{{"status", "expired"}}, "confirmation expired", 6},
      {{{"status", "APPROVED"}}, "unexpected confirmation status: APPROVED", 1},
  };
  for (const auto& c : cases) {
    api.on("POST", kAction, challenge());
    api.on("GET", kPoll, 200, c.status);
    auto err = gateError();
    EXPECT_EQ(errorText(err), c.text);
    EXPECT_EQ(commands::exitCodeForError(err), c.exitCode) << c.text;
  }
  // The count runs over all the rounds: one POST for each case means that no refused action was
  // sent again.
  EXPECT_EQ(api.count("POST", kAction), cases.size()) << "never retried";
}

TEST_F(ApprovalTest, NoDecisionWithinThirtyMinutesTimesOut) {
  api.on("POST", kAction, challenge());
  api.on("GET", kPoll, 200, R"({"status":"pending"})");
  waitLimit = std::chrono::seconds(11);  // a short deadline keeps the poll count small
  auto err = gateError();
  EXPECT_EQ(errorText(err), "confirmation timed out: no decision within 30m0s");
  EXPECT_EQ(commands::exitCodeForError(err), 6);
  // Polls fall at 0, 2, 4, 6, 8 and 10 seconds. A sixth sleep would end at 12, past the limit of
  // 11, so the wait stops after six polls and five sleeps. The "30m0s" in the error is fixed text
  // and does not follow the shortened limit.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(api.count("GET", kPoll), 6u);
}

// The server challenges every POST here, even the one that carries the approval. The gate must
// give up after the second instead of prompting again, or it would loop for as long as approvals
// come; the exit code is that of a plain 403.
TEST_F(ApprovalTest, ASecondChallengeAfterApprovalIsReported) {
  api.on("POST", kAction, challenge());
  api.on("GET", kPoll, 200, R"({"status":"approved"})");
  auto err = gateError();
  EXPECT_THAT(errorText(err),
              StartsWith("approval was accepted but the server didn't honor the retry — re-run the "
                         "command: HTTP 403: confirmation_required\nActive profile: \"default\""));
  EXPECT_EQ(commands::exitCodeForError(err), 2);
  EXPECT_EQ(api.count("POST", kAction), 2u);
}

TEST_F(ApprovalTest, OtherErrorsPassThroughWithoutPrompt) {
  // A challenge needs both the 403 and the error word. This answer has only the status and the
  // next only the word, so neither starts a wait.
  api.on("POST", kAction, 403, R"({"error":"forbidden"})");
  EXPECT_EQ(commands::exitCodeForError(gateError()), 2);
  api.on("POST", kAction, 401, R"({"error":"confirmation_required","confirmation_id":"c1"})");
  EXPECT_EQ(commands::exitCodeForError(gateError()), 2);
  EXPECT_EQ(io.err(), "");
  EXPECT_EQ(api.count("GET", kPoll), 0u);

  // Status and word fit, but with no id there is nothing to poll; the error quotes the body as
  // received.
  api.on("POST", kAction, 403, R"({"error":"confirmation_required"})");
  EXPECT_EQ(errorText(gateError()),
            R"(confirmation required but the server response was malformed: {"error":"confirmation_required"})");
}

TEST_F(ApprovalTest, PromptWithoutMessageAndWithoutControlCharacters) {
  api.onSequence("POST", kAction, {challenge(""), Reply::json(200, {})});
  api.on("GET", kPoll, 200, R"({"status":"approved"})");
  runGate();
  EXPECT_THAT(io.err(), StartsWith("\n→ Approval required before this action can proceed.\n  Approve here: "));

  // Server text goes to a terminal, so escape sequences are dropped whole, not just their ESC
  // byte, and the line break becomes a space. Otherwise the message could clear the screen or show
  // a "✓ approved" line of its own.
  api.onSequence("POST", kAction,
                 {Reply::json(403, {{"error", "confirmation_required"},
                                    {"confirmation_id", "c1"},
                                    {"confirmation_url", "https://x/c1\x1b]0;owned\x07"},
                                    {"message", "Restart\x1b[2J\n✓ approved"}}),
                  Reply::json(200, {})});
  output::CapturedIO second;
  runGate();
  EXPECT_THAT(second.err(), HasSubstr("  Restart ✓ approved\n  Approve here: https://x/c1\n"));
  EXPECT_EQ(second.err().find_first_of("\x1b\x07"), std::string::npos);
}

// ---- The wait loop alone ------------------------------------------------------------------------

struct ScriptedPoller {
  std::vector<std::string> answers;  // "!" throws a failure
  size_t calls = 0;
  // The returned function keeps a pointer to this object, which must outlive it. The last answer
  // repeats once the list is used up; the list must not be empty, since size() - 1 would wrap
  // around.
  confirmationPoller fn() {
    return [this](const std::string&) {
      const std::string a = answers[std::min(calls, answers.size() - 1)];
      ++calls;
      if (a == "!") throw Error("poll failed " + std::to_string(calls));
      return a;
    };
  }
};

TEST(PollForApprovalTest, FailuresBackOffAndTheFifthEndsTheWait) {
  output::CapturedIO io;
  FakeClock clock;
  ScriptedPoller p{{"!"}};
  try {
    pollForApprovalWith(p.fn(), "c1", clock.steady + kApprovalWaitLimit, clock.clock());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "lost contact with approval server: poll failed 5");
  }
  // The 2000 ms interval doubles before each sleep after a failure: 4000, 8000, 16000, then 32000
  // cut to 30000. The fifth failure throws without sleeping.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{4000, 8000, 16000, 30000}));

  ScriptedPoller notJSON{{"<html>"}};
  FakeClock c2;
  try {
    pollForApprovalWith(notJSON.fn(), "c1", c2.steady + kApprovalWaitLimit, c2.clock());
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("lost contact with approval server: malformed status response: "));
  }
  // An answer that is not JSON counts as a failure just like a poller that throws.
  EXPECT_EQ(notJSON.calls, 5u);
}

TEST(PollForApprovalTest, PendingResetsIntervalAndFailureCount) {
  output::CapturedIO io;
  FakeClock clock;
  ScriptedPoller p{{"!", "!", "!", R"({"status":"pending"})", "!", "!", "!", "!", R"({"status":""})",
                    R"({"status":"approved"})"}};
  pollForApprovalWith(p.fn(), "c1", clock.steady + kApprovalWaitLimit, clock.clock());
  // Three failures, then pending brings the sleep back to 2000 and the count to zero. Without that
  // reset the second of the next four failures would be the fifth and end the wait. An empty
  // status is taken as pending.
  EXPECT_EQ(clock.sleeps,
            (std::vector<long>{4000, 8000, 16000, 2000, 4000, 8000, 16000, 30000, 2000}));
  EXPECT_EQ(io.err(), "✓ approved\n");
}

TEST(PollForApprovalTest, NoSleepPastTheDeadline) {
  output::CapturedIO io;
  FakeClock clock;
  ScriptedPoller p{{R"({"status":"pending"})"}};
  auto deadline = clock.steady + std::chrono::seconds(1);  // 29m59s of 30 minutes have passed
  // The next 2000 ms sleep would end after the deadline, so the loop gives up right after its one
  // poll.
  EXPECT_THROW(pollForApprovalWith(p.fn(), "c1", deadline, clock.clock()), Error);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(p.calls, 1u);
}

// ---- y/N prompts ----------------------------------------------------------------------------------

TEST(ConfirmPromptTest, AnswersAndJSONMode) {
  struct Case {
    const char* input;
    bool yes;
  };
  // Only the first line counts, trimmed and without regard to case, and it must be y or yes in
  // full: "ye" is a no, and so is input that ends at once.
  for (const Case& c : {Case{"Y\n", true}, Case{" yes \n", true}, Case{"YES", true},
                        Case{"ye\n", false}, Case{"no\n", false}, Case{"\n", false},
                        Case{"", false}, Case{"y\nno\n", true}}) {
    output::StringIO io(c.input);
    EXPECT_EQ(confirmAction(io.io(), "this stops the VM", false), c.yes) << c.input;
    EXPECT_EQ(io.err(), "Warning: this stops the VM\nContinue? [y/N] ");
  }
  // With the last argument true the prompt is skipped: the waiting "n" changes nothing and nothing
  // is printed.
  output::StringIO quiet("n\n");
  EXPECT_TRUE(confirmAction(quiet.io(), "x", true));
  EXPECT_TRUE(confirmDanger(quiet.io(), "x", true));
  EXPECT_EQ(quiet.err(), "");
}

TEST(ConfirmPromptTest, DangerBannerIsYellowOnlyOnATerminal) {
  {
    output::StringIO plain("y\n");
    EXPECT_TRUE(confirmDanger(plain.io(), "DESTROY box", false));
    EXPECT_EQ(plain.err(), "\nDESTROY box\n\nContinue? [y/N] ");
  }
  // The banner goes to stderr, so the colour depends on err being a terminal even while out is
  // not.
  output::StringIO tty("n\n", output::Terminals{.out = false, .err = true});
  EXPECT_FALSE(confirmDanger(tty.io(), "DESTROY box", false));
  EXPECT_EQ(tty.err(), "\n\033[33mDESTROY box\033[0m\n\nContinue? [y/N] ");
}

}  // namespace
}  // namespace vandu::gate
