// `vandu confirm`: the request body, the instance order, the wait's exit codes on a fake clock,
// -o json and --quiet, and the approval link posted to a fake Telegram Bot API.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "commands/confirm/confirm.hpp"
#include "commands/exit_status.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// The id i-1 is part of the path, so a test that expects success also shows that the command
// settled on that instance.
const char* kCreate = "/api/v1/instances/i-1/confirmations";
const char* kStatus = "/api/v1/confirmations/cf_1";
const json kCreated = {{"id", "cf_1"}, {"status", "pending"}, {"url", "https://app.example/c/cf_1"},
                       {"expires_at", "2026-01-01T00:00:00Z"}};

// Returns standard error without the plain-http notice, which the program prints because the fake
// API is not served over HTTPS. Each occurrence is removed, so the tests can compare the rest
// exactly. The loop ends because each erase shortens the text.
std::string errText(const RunResult& r) {
  const std::string notice = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string err = r.err;
  for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice)) err.erase(at, notice.size());
  return err;
}

// ---- The wait, in-process on a fake clock -------------------------------------------------------

TEST(ConfirmWait, StatusSequencesEndWithTheirExitCodes) {
  // One scripted wait: the replies to the status polls, then the exit code, the last line on
  // standard error and the pauses in milliseconds that must follow from them.
  struct Case {
    std::string name;
    std::vector<Reply> polls;
    int code;
    std::string lastLine;
    std::vector<long> sleeps;
  };
  // The denial_reason key is present even when no reason is given, so "denied without a reason"
  // covers an empty string: the line must then be "✗ denied" with no colon after it.
  const auto status = [](const std::string& s, const std::string& reason = "") {
    return Reply::json(200, {{"id", "cf_1"}, {"status", s}, {"denial_reason", reason}});
  };
  // The wait sleeps before it polls, so even a first reply of "denied" costs one pause of 2000. A
  // failed or undecodable poll uses up an interval like any other: the 500 and the HTML page take
  // two, and the approval comes with the third. With a 10 s wait and a 2 s interval, an undecided
  // request ends after five pauses with code 5.
  const std::vector<Case> cases = {
      {"approved after a pending poll", {status("pending"), status("approved")}, 0, "✓ approved", {2000, 2000}},
      {"denied with a reason", {status("denied", "too risky")}, 1, "✗ denied: too risky", {2000}},
      {"denied without a reason", {status("denied")}, 1, "✗ denied", {2000}},
      {"expired", {status("expired")}, 2, "⏰ expired", {2000}},
      {"unknown status", {status("archived")}, 3, "unknown status: archived", {2000}},
      {"failed and undecodable polls are retried",
       {Reply::json(500, {{"error", "boom"}}), Reply::text(200, "<html>"), status("approved")},
       0,
       "✓ approved",
       {2000, 2000, 2000}},
      {"still pending when the wait ends",
       {status("pending")},
       5,
       "⏳ still pending after 10s — link still valid: https://app.example/c/cf_1",
       {2000, 2000, 2000, 2000, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("POST", kCreate, 201, kCreated);
    api.onSequence("GET", kStatus, c.polls);
    testfix::TestRun run(api);
    ScopedEnv env;
    // The spaces must be trimmed from the variable, or the POST would miss the route registered
    // for i-1.
    env.set("VANDU_INSTANCE_ID", " i-1 ");
    confirmRequestOptions o;
    o.wait = std::chrono::seconds(10);
    o.poll = std::chrono::seconds(2);
    o.channel = "none";
    // The outcome arrives as a thrown ExitStatus, for an approval too, which carries 0. If the
    // call returned normally, code would stay -1 and match no case.
    int code = -1;
    try {
      runConfirmRequest(run.ctx, "Delete backups", "", o);
    } catch (const ExitStatus& s) {
      code = s.code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(run.out(), "Approval link: https://app.example/c/cf_1\n");
    // Only the start and the end of standard error are fixed here; what the polls in between may
    // print is left open. Standard output holds the link alone.
    EXPECT_THAT(run.err(), ::testing::StartsWith("→ approval requested: https://app.example/c/cf_1\n"
                                                 "  waiting up to 10s for resolution…\n"));
    EXPECT_THAT(run.err(), ::testing::EndsWith(c.lastLine + "\n"));
    // The pauses are recorded by the fake clock, so this checks both their number and their length
    // without real waiting.
    EXPECT_EQ(run.clock.sleeps, c.sleeps);
  }
}

TEST(ConfirmWait, QuietPrintsNothingButTheJSON) {
  FakeAPI api;
  api.on("POST", kCreate, 201, kCreated);
  // The record has no id, unlike the created request, so the JSON run below can tell which of the
  // two was printed.
  api.on("GET", kStatus, 200, json{{"status", "pending"}});
  ScopedEnv env;
  env.set("VANDU_INSTANCE_ID", "i-1");
  {
    testfix::TestRun run(api);
    confirmRequestOptions o;
    // The poll interval is left at its default in both runs of this test.
    o.wait = std::chrono::seconds(4);
    o.quiet = true;
    o.channel = "none";
    int code = -1;
    try {
      runConfirmRequest(run.ctx, "t", "", o);
    } catch (const ExitStatus& s) {
      code = s.code();
    }
    EXPECT_EQ(code, 5);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(), "");
  }
  // Forgets the requests of the first run so that the poll count below belongs to the second
  // alone. The routes stay in place and answer the second run.
  api.clear();
  {
    testfix::TestRun run(api, testfix::Format::JSON);
    confirmRequestOptions o;
    o.wait = std::chrono::seconds(60);
    o.quiet = true;
    o.channel = "none";
    int code = -1;
    try {
      runConfirmRequest(run.ctx, "t", "", o);
    } catch (const ExitStatus& s) {
      code = s.code();
    }
    // JSON output waits as well; the last status record read is the one document printed.
    EXPECT_EQ(code, 5);
    EXPECT_EQ(json::parse(run.out()), (json{{"status", "pending"}}));
    EXPECT_EQ(run.err(), "");
    // 60 s at the default interval gives 30 pauses, which fits 2 s each, with one poll after each
    // pause.
    EXPECT_EQ(run.clock.sleeps.size(), 30u);
    EXPECT_EQ(api.count("GET", kStatus), 30u);
  }
}

// ---- The real binary --------------------------------------------------------------------------------

struct ConfirmBench {
  // The runner is built from the API, so api must be declared before cli: members are initialized
  // in declaration order.
  FakeAPI api;
  FakeTelegram tg;
  CliRunner cli{api};
  ConfirmBench() {
    api.on("POST", kCreate, 201, kCreated);
    api.on("GET", kStatus, 200, json{{"id", "cf_1"}, {"status", "approved"}});
    // Sends the program's Telegram calls to the fake server instead of the real Bot API.
    cli.options().env["VANDU_TELEGRAM_API_BASE"] = tg.url();
  }
  // Sets up both things a post needs from the home directory: the channel enabled in openclaw.json
  // and the bot token in .env, placed after an unrelated entry so that the lookup has to go by
  // key. The chat id comes from the environment instead.
  void enableTelegram() {
    cli.home().write(".openclaw/openclaw.json", R"({"channels":{"telegram":{"enabled":true}}})");
    cli.home().write(".openclaw/.env", "OTHER=1\nTELEGRAM_BOT_TOKEN=123456:bot-token_X\n");
  }
};

TEST(ConfirmRequest, BodyOutputAndInstanceOrder) {
  ConfirmBench b;
  auto r = b.cli.run({"confirm", "request", "  Deploy <prod>  ", "  push tag v2 ", "--channel", "none"},
                     [](RunOptions& o) { o.env["VANDU_INSTANCE_ID"] = "i-1"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  const json body = json::parse(b.api.last("POST", kCreate).body);
  // The whole body is compared, so an added key fails too. Title and description arrive trimmed,
  // the angle brackets unchanged, and expires_in is 1800 when the flag is absent.
  EXPECT_EQ(body, (json{{"title", "Deploy <prod>"},
                        {"description", "push tag v2"},
                        {"callback_url", std::string(buildinfo::ServiceOrigin) + "/noop"},
                        {"callback_token", "cli-poll"},
                        {"expires_in", 1800}}));
  EXPECT_EQ(r.out, "Approval link: https://app.example/c/cf_1\n");
  EXPECT_EQ(errText(r), "→ approval requested: https://app.example/c/cf_1\n"
                        "  end your turn and check status with: vandu confirm status cf_1\n");

  // --expires-in 0 leaves the key out; the file ~/.vandu/instance-id is the last resort.
  b.cli.home().write(".vandu/instance-id", "i-1\n");
  // No instance variable is set for this run, so the id must come from the file, without its
  // trailing newline.
  r = b.cli.run({"confirm", "request", "x", "--expires-in", "0", "--channel", "none"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(json::parse(b.api.last("POST", kCreate).body).contains("expires_in"));
  EXPECT_FALSE(json::parse(b.api.last("POST", kCreate).body).contains("description"));

  // --instance goes through the name resolver and wins over the variable.
  b.api.on("GET", "/api/v1/instances", 200, json::array({{{"id", "i-1"}, {"name", "alpha"}, {"status", "running"}}}));
  b.api.clear();
  r = b.cli.run({"confirm", "request", "x", "--instance", "alpha", "--channel", "none"},
                [](RunOptions& o) { o.env["VANDU_INSTANCE_ID"] = "i-other"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  // The two earlier runs posted to the same path; the count is 1 only because the request log was
  // cleared before this run.
  EXPECT_EQ(b.api.count("POST", kCreate), 1u);
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/i-other/confirmations"), 0u);
}

TEST(ConfirmRequest, FailuresBeforeAnyRequest) {
  ConfirmBench b;
  // No instance is configured either, so the message also shows that the title is checked before
  // the instance is looked up.
  auto r = b.cli.run({"confirm", "request", "   "});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "title cannot be empty\n");
  // A file with nothing but white space counts as no instance id.
  b.cli.home().write(".vandu/instance-id", "  \n");
  r = b.cli.run({"confirm", "request", "t"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r),
            "no instance — pass --instance, or set $VANDU_INSTANCE_ID, or write the id to ~/.vandu/instance-id\n");
  // The wildcard covers whatever instance id might have been used. This has to come before the
  // next run, which does send a POST.
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/*/confirmations"), 0u);
  // An API refusal keeps its exit code.
  b.api.on("POST", kCreate, 404, json{{"error", "instance not found"}});
  r = b.cli.run({"confirm", "request", "t"}, [](RunOptions& o) { o.env["VANDU_INSTANCE_ID"] = "i-1"; });
  EXPECT_EQ(r.exitCode, 3);
}

TEST(ConfirmRequest, JSONWithoutWaitPrintsTheAnswerAlone) {
  ConfirmBench b;
  auto r = b.cli.run({"-o", "json", "confirm", "request", "t", "--channel", "none"},
                     [](RunOptions& o) { o.env["VANDU_INSTANCE_ID"] = "i-1"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(r.out), kCreated);
  // In JSON mode the link moves to standard error, and the "approval requested" line and the hint
  // about checking the status are left out.
  EXPECT_EQ(errText(r), "Approval link: https://app.example/c/cf_1\n");
  EXPECT_EQ(b.api.count("GET", kStatus), 0u);
}

TEST(ConfirmRequest, TelegramChannels) {
  ConfirmBench b;
  b.enableTelegram();
  // Runs the same request with extra flags. With chatID false the chat id variable is not set;
  // otherwise it has spaces around it, which must be gone from the chat_id that is sent.
  auto run = [&](std::vector<std::string> extra, bool chatID = true) {
    std::vector<std::string> args = {"confirm", "request", "Delete *all* old_files [now]"};
    args.insert(args.end(), extra.begin(), extra.end());
    return b.cli.run(args, [&](RunOptions& o) {
      o.env["VANDU_INSTANCE_ID"] = "i-1";
      if (chatID) o.env["VANDU_TELEGRAM_CHAT_ID"] = " 4242 ";
    });
  };

  auto r = run({});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_EQ(b.tg.calls("sendMessage").size(), 1u);
  auto sent = b.tg.calls("sendMessage")[0];
  EXPECT_EQ(FakeTelegram::token(sent), "123456:bot-token_X");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // The title is escaped for Telegram's Markdown: the characters *, _ and [ get a backslash, while
  // the closing bracket stays as it is.
  EXPECT_EQ(sent.json(), (json{{"chat_id", "4242"},
                               {"parse_mode", "Markdown"},
                               {"text", "🔐 *Approval needed*\nDelete \\*all\\* old\\_files \\[now]\n\n"
                                        "https://app.example/c/cf_1\n\n_Tap the link to approve or deny._"}}));
  EXPECT_THAT(errText(r), HasSubstr("✓ approval link posted to Telegram chat\n"));
  EXPECT_THAT(errText(r), ::testing::Not(HasSubstr("123456:bot-token_X")));

  // The web chat shows the approval by itself: nothing goes to Telegram.
  r = run({"--channel", "vanduchat"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The fake keeps counting across runs, so 1 is still the message of the first run.
  EXPECT_EQ(b.tg.calls("sendMessage").size(), 1u);

  // No chat id: the agent must pass the link on.
  r = run({}, false);
  EXPECT_THAT(errText(r), HasSubstr("ℹ telegram is enabled but $VANDU_TELEGRAM_CHAT_ID is not set"));

  // Telegram refuses: a warning, the outcome unchanged; the token is not in it.
  b.tg.answer("sendMessage", Reply::text(400, "  Bad Request: can't parse entities " + std::string(300, 'x')));
  r = run({});
  EXPECT_EQ(r.exitCode, 0) << r;
  // The reply is cut to 200 characters before it is trimmed. The two leading spaces and the 34
  // characters up to the first x make 36, which leaves 164 x's; trimming then drops the two
  // spaces.
  EXPECT_THAT(errText(r), HasSubstr("⚠ telegram send failed (non-fatal): HTTP 400: Bad Request: can't parse entities " +
                                    std::string(200 - 36, 'x') + "\n"));

  // --quiet: nothing but the JSON.
  r = run({"--quiet", "-o", "json"});
  // Telegram still answers 400 here, so a failed post must neither print its warning nor change
  // the exit code under --quiet.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(json::parse(r.out), kCreated);
  EXPECT_EQ(errText(r), "");

  // Forced Telegram where it is not enabled: no token is read.
  b.cli.home().write(".openclaw/openclaw.json", R"({"channels":{"telegram":{"enabled":false}}})");
  // The .env file still holds the token, so this message results from the changed openclaw.json
  // and not from a missing token.
  r = run({"--channel", "telegram"});
  EXPECT_THAT(errText(r), HasSubstr("ℹ telegram is enabled but TELEGRAM_BOT_TOKEN was not readable — agent must "
                                    "include the URL above in chat manually\n"));
}

TEST(ConfirmStatus, PrintsTheRecordWhateverTheFormat) {
  ConfirmBench b;
  b.api.on("GET", kStatus, 200, R"({"status":"denied","id":"cf_1","denial_reason":"no"})");
  auto r = b.cli.run({"confirm", "status", "cf_1"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The record is printed as indented JSON with sorted keys even without -o json; the reply had
  // them in another order.
  EXPECT_EQ(r.out, "{\n  \"denial_reason\": \"no\",\n  \"id\": \"cf_1\",\n  \"status\": \"denied\"\n}\n");
  b.api.on("GET", kStatus, 404, json{{"error", "not found"}});
  EXPECT_EQ(b.cli.run({"confirm", "status", "cf_1"}).exitCode, 3);
}

}  // namespace
}  // namespace vandu::commands
