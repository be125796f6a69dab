// `vandu setup telegram`, `setup telegram-channel` (with the pairing watcher) and `setup
// transcription` (local with real python3, remote through a fake remote-exec endpoint that runs
// the scripts with local bash, behind the approval gate).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "host/event_log.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// Digits, a colon and 35 characters make the accepted form. The command prints this same string as
// its example, in the prompt and in the format error, so the constant can't change without the
// program's texts.
const std::string kGood = "864209753:Qm7TzWx4Kp2NvR8sLd3Hf6Yc9Bg5Jn1Xa0E";
// The example is written out in full here instead of being built from kGood, so both lines have to
// be kept equal by hand.
const std::string kFormatError =
    "invalid token format — expected something like: 864209753:Qm7TzWx4Kp2NvR8sLd3Hf6Yc9Bg5Jn1Xa0E\n";

// Standard error without the plaintext notice, so that tests can compare what remains with an
// exact text. The search starts again from the front after each removal, which takes out every
// occurrence, and it ends because each pass makes the string shorter.
std::string errText(const RunResult& r) {
  const std::string notice = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  std::string err = r.err;
  for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice)) err.erase(at, notice.size());
  return err;
}

// Reads an event log with one JSON object per line, in the order written. A missing file gives an
// empty list, so a test can check that nothing was logged without asking first whether the log
// exists. A line that isn't JSON throws and fails the test.
std::vector<json> eventsIn(const std::string& path) {
  std::vector<json> out;
  if (!fileExists(path)) return out;
  const std::string text = readFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    json j = json::parse(text.substr(start, nl - start));
    // The time differs on each run. Without it a whole event can be compared with a literal
    // object.
    j.erase("ts");
    out.push_back(j);
    start = nl + 1;
  }
  return out;
}

// ---- setup telegram ----------------------------------------------------------------------------

struct ServiceBench {
  // The API has to be declared before the runner: members are built in this order, and the runner
  // takes the API in its initializer.
  FakeAPI api;
  CliRunner cli{api};
  ServiceBench() {
    // Expected outputs are compared as plain text, so colour codes must stay out of them.
    cli.options().env["NO_COLOR"] = "1";
    // A list of exactly one instance lets `setup telegram` run without a name. Tests that need
    // another state register the same route again with a different answer.
    api.on("GET", "/api/v1/instances", 200, json::array({{{"id", "i-1"}, {"name", "alpha"}, {"status", "running"}}}));
    api.on("GET", "/api/v1/instances/i-1", 200, json{{"id", "i-1"}, {"name", "alpha"}, {"status", "running"}});
    api.on("POST", "/api/v1/instances/i-1/setup_telegram", 200, json{{"success", true}, {"bot_username", "alpha_bot"}});
    api.on("POST", "/api/v1/instances/i-1/disconnect_telegram", 200, json{{"ok", true}});
  }
  // Counts the connect requests recorded so far. A test that wants the count of a single run has
  // to call api.clear() first.
  size_t setups() const { return api.count("POST", "/api/v1/instances/i-1/setup_telegram"); }
};

// Each case runs `setup telegram` once with a flag, typed input or neither. A refused token has to
// fail with its exact text before anything is sent to the service.
TEST(SetupTelegram, TokenTable) {
  ServiceBench b;
  // The part of kGood after the colon, 35 characters long. The cases drop its first character to
  // get 34 and add an x to get 36, so both sides of the accepted length are tried.
  const std::string tail35 = kGood.substr(kGood.find(':') + 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;  // "" for success
  };
  // Typed and flag values are treated differently: blanks around typed input are removed, while
  // one trailing blank in --token is a format error. Typed input also needs its line break, so a
  // complete token that ends at end of file is still refused.
  const std::vector<Case> cases = {
      {"34 characters", {"--token", "1:" + tail35.substr(1)}, std::nullopt, kFormatError},
      {"36 characters", {"--token", "1:" + tail35 + "x"}, std::nullopt, kFormatError},
      {"letter before the colon", {"--token", "a1:" + tail35}, std::nullopt, kFormatError},
      {"trailing blank in the flag", {"--token", kGood + " "}, std::nullopt, kFormatError},
      {"typed with blanks is trimmed", {}, "   " + kGood + "  \n", ""},
      {"typed input without a line break", {}, kGood, "failed to read input: EOF\n"},
      {"JSON mode needs the flag", {"-o", "json"}, std::nullopt, "--token is required in JSON output mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the case before, so that the count of 0 below speaks of this case
    // alone. The registered answers stay in place, and the successful case depends on them.
    b.api.clear();
    std::vector<std::string> args = {"setup", "telegram"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No value here means that the case types nothing, which differs from typing an empty string.
    auto r = b.cli.run(args, [&](RunOptions& o) { o.input = c.input; });
    if (c.err.empty()) {
      ASSERT_EQ(r.exitCode, 0) << r;
      // The body is compared as a whole: it holds bot_token and no other key. For the typed case
      // this also proves that the three leading and two trailing blanks were removed before
      // sending.
      EXPECT_EQ(b.api.last("POST", "/api/v1/instances/i-1/setup_telegram").json(), (json{{"bot_token", kGood}}));
    } else {
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_EQ(errText(r), c.err);
      EXPECT_EQ(b.setups(), 0u);
    }
  }
  // A closed standard input reads as an empty one (the process puts /dev/null in its place, so a
  // file or socket opened meanwhile cannot take its number and be read as the token).
  auto r = b.cli.run({"setup", "telegram"}, [](RunOptions& o) { o.closeStdin = true; });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "failed to read input: EOF\n");
  // Two arguments are refused by the parser.
  EXPECT_EQ(b.cli.run({"setup", "telegram", "a", "b"}).exitCode, 1);
  // The last case of the table cleared the record and sent nothing, so this count covers that
  // case, the closed input and the refused arguments.
  EXPECT_EQ(b.setups(), 0u);
}

// Follows one bench through connecting by prompt, JSON output, a refusal by the service,
// disconnecting, a stopped instance and the choice among instances. The answers registered along
// the way stay in force for the later steps, so the order matters.
TEST(SetupTelegram, PromptConnectAndDisconnect) {
  ServiceBench b;
  auto r = b.cli.runWithInput({"setup", "telegram"}, kGood + "\n");
  ASSERT_EQ(r.exitCode, 0) << r;
  // The success mark stands right after the prompt because the input is not typed on a terminal,
  // and so no line break is echoed between them.
  EXPECT_EQ(r.out,
            "To connect Telegram, you need a bot token from @BotFather.\n\n"
            "Here's how to get one:\n"
            "  1. Open Telegram and search for @BotFather (or visit https://t.me/BotFather)\n"
            "  2. Send /newbot to create a new bot\n"
            "  3. Choose a name and username for your bot\n"
            "  4. Copy the bot token BotFather gives you\n\n"
            "The token looks like: " + kGood + "\n\n"
            "Paste your bot token: ✓ Telegram connected!\n\n"
            "Your bot: @alpha_bot\n\n"
            "Now open Telegram and send a message to @alpha_bot to start chatting.\n"
            "Your Vandu will respond through this bot.\n");
  // Progress goes to standard error, which leaves standard output to the instructions and the
  // result.
  EXPECT_EQ(errText(r), "Connecting Telegram... \n");

  r = b.cli.run({"-o", "json", "setup", "telegram", "--token", kGood});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The bytes are compared, not the parsed value, which fixes the indent of two, the key order and
  // the final line break.
  EXPECT_EQ(r.out, "{\n  \"bot_username\": \"alpha_bot\",\n  \"success\": true\n}\n");

  // A 2xx answer that reports a failure is not "connected".
  b.api.on("POST", "/api/v1/instances/i-1/setup_telegram", 200,
           json{{"success", false}, {"bot_username", ""}, {"error", "token rejected by Telegram"}});
  r = b.cli.run({"setup", "telegram", "alpha", "--token", kGood});
  EXPECT_EQ(r.exitCode, 1);
  // Only the end is compared, since the progress text may stand before the error on the same
  // stream.
  EXPECT_THAT(errText(r), ::testing::EndsWith("Telegram setup failed: token rejected by Telegram\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("connected")));

  r = b.cli.run({"-o", "json", "setup", "telegram", "--disconnect"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The service answered {"ok": true}, so this object comes from the command and is not the answer
  // passed on.
  EXPECT_EQ(r.out, "{\n  \"success\": true\n}\n");
  EXPECT_EQ(errText(r), "");
  // "ignored" is no valid token, yet the run succeeds: with --disconnect the value of --token is
  // not checked.
  r = b.cli.run({"setup", "telegram", "--disconnect", "--token", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Telegram disconnected from alpha\n");

  // A stopped instance: nothing is sent, also for --disconnect.
  b.api.on("GET", "/api/v1/instances/i-1", 200, json{{"id", "i-1"}, {"name", "alpha"}, {"status", "stopped"}});
  b.api.clear();
  r = b.cli.run({"setup", "telegram", "--disconnect"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "instance \"alpha\" is stopped — it must be running\n");
  // The status is looked up before the request is sent, and the cleared record shows that the
  // disconnect never went out.
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/i-1/disconnect_telegram"), 0u);

  // Several instances and no argument; none at all.
  b.api.on("GET", "/api/v1/instances", 200,
           json::array({{{"id", "i-1"}, {"name", "alpha"}}, {{"id", "i-2"}, {"name", "bravo"}}}));
  // With two instances the command does not pick one. It lists the names in the order the service
  // gave them, joined by a comma.
  EXPECT_EQ(errText(b.cli.run({"setup", "telegram"})),
            "you have multiple instances — please specify one: alpha, bravo\n");
  b.api.on("GET", "/api/v1/instances", 200, json::array());
  EXPECT_EQ(errText(b.cli.run({"setup", "telegram"})), "you don't have any instances yet\n");
}

// ---- setup telegram-channel -------------------------------------------------------------------------

struct ChannelBench {
  // The sandbox comes first because the API and the Telegram server below take its address.
  // Members are destroyed in reverse order, so it also outlives them.
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  FakeTelegram tg{FakeTelegram::Options{.sandbox = &box}};
  CliRunner cli{api};
  ChannelBench() {
    cli.options().inSandbox = &box;
    cli.options().env["NO_COLOR"] = "1";
    // Sends the watcher's Telegram calls to the local server, where the test can count and read
    // them.
    cli.options().env["VANDU_TELEGRAM_API_BASE"] = tg.url();
    // The allow list lacks telegram, so the first step has something to add. The key zeta belongs
    // to nobody and shows that the rewrite keeps settings it does not know.
    cli.home().write(".openclaw/openclaw.json", R"({"plugins":{"allow":["vanduchat"]},"zeta":1})");
    cli.bin().add("openclaw");
  }
  // The log's name carries the UTC date, worked out when this is called. The list holds the events
  // of all runs on this bench so far, so indexes count from the first run.
  std::vector<json> setupEvents() const {
    return eventsIn(box.path("/tmp/openclaw/setup-events-" + host::utcDate(base::now()) + ".log"));
  }
  // Waits (bounded) for the watcher's log to hold `line`.
  bool watcherLogged(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The watcher runs on after the command has returned, so its log may not exist yet or may
    // still be growing. Both cases just lead to another look 50 ms later.
    const std::string log = cli.home().path(".openclaw/telegram-pairing-watcher.log");
    for (auto end = std::chrono::steady_clock::now() + bench::scaled(limit); std::chrono::steady_clock::now() < end;) {
      if (fileExists(log) && readFile(log).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A timeout returns false instead of failing here, so the caller can assert on it and add the
    // log's text to the message.
    return false;
  }
};

// Runs the setup twice and the disconnect twice on one home directory, since each later run is
// judged by the files the earlier one left. The fake OpenClaw edits the real configuration file,
// and its sixth argument is the path of the token file.
TEST(SetupTelegramChannel, StepsRerunAndDisconnect) {
  VANDU_REQUIRE_SANDBOX();
  ChannelBench b;
  // The openclaw fake adds the channel as OpenClaw would.
  b.cli.bin().addScript("openclaw", R"(
if [ "$1 $2" = "channels add" ]; then
  python3 - "$HOME/.openclaw/openclaw.json" "$6" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
t = d.setdefault("channels", {}).setdefault("telegram", {"streaming": "legacy"})
t.update({"enabled": True, "tokenFile": sys.argv[2]})
json.dump(d, open(sys.argv[1], "w"))
PY
fi)");
  // A window of 0 seconds makes the watcher give up at once, so the test can see its timeout line
  // without waiting.
  auto r = b.cli.run({"setup", "telegram-channel", "--token", kGood},
                     [](RunOptions& o) { o.env["VANDU_PAIRING_WINDOW_SECONDS"] = "0"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  // A pattern is needed only because the watcher's process id changes. The rest is the full
  // output, with its dots, brackets and parentheses escaped.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "Setting up Telegram channel\\.\\.\\.\n\n"
                         "  \\[1/4\\] Allowing Telegram plugin\\.\\.\\. ✓ added telegram to plugins.allow\n"
                         "  \\[2/4\\] Configuring Telegram channel \\(hot-reload, no restart\\)\\.\\.\\. ✓ Telegram "
                         "channel configured \\(dmPolicy=pairing\\)\n"
                         "  \\[3/4\\] Disabling raw tool-progress in Telegram\\.\\.\\. ✓ "
                         "channels.telegram.streaming.preview.toolProgress=false\n"
                         "  \\[4/4\\] Starting pairing watcher\\.\\.\\. ✓ watcher pid=[0-9]+ \\(10 min window; logs: "
                         "~/.openclaw/telegram-pairing-watcher.log\\)\n\n"
                         "✓ Telegram channel setup complete\n"));
  // The token went in a 0600 file, never on OpenClaw's command line.
  const std::string tokenFile = b.cli.home().path(".openclaw/credentials/telegram-bot-token");
  // The whole list is compared, so this also proves that the run called openclaw exactly once.
  EXPECT_EQ(b.cli.bin().calls("openclaw"),
            (std::vector<std::vector<std::string>>{{"channels", "add", "--channel", "telegram", "--token-file", tokenFile}}));
  EXPECT_EQ(readFile(tokenFile), kGood + "\n");
  EXPECT_EQ(fileMode(tokenFile), 0600);
  // The fake left streaming as the string "legacy". The third step had to replace it with an
  // object to hold preview.toolProgress. The file comes out with sorted keys, an indent of two and
  // no final line break.
  EXPECT_EQ(readFile(b.cli.home().path(".openclaw/openclaw.json")),
            "{\n  \"channels\": {\n    \"telegram\": {\n      \"enabled\": true,\n      \"streaming\": {\n"
            "        \"preview\": {\n          \"toolProgress\": false\n        }\n      },\n"
            "      \"tokenFile\": \"" + tokenFile + "\"\n    }\n  },\n  \"plugins\": {\n    \"allow\": [\n"
            "      \"vanduchat\",\n      \"telegram\"\n    ]\n  },\n  \"zeta\": 1\n}");
  const std::string script = b.cli.home().path(".openclaw/telegram-pairing-watcher.sh");
  EXPECT_EQ(fileMode(script), 0700);
  // The script stays on disk, so it must not carry the token itself.
  EXPECT_THAT(readFile(script), ::testing::Not(HasSubstr(kGood)));
  // The window here was 0 seconds: the ten minutes in the message are fixed text and don't follow
  // the setting.
  EXPECT_TRUE(b.watcherLogged("watcher timed out after 10 min without a pairing request"));

  auto events = b.setupEvents();
  // One event for each of the four steps, in step order, so index 3 is the pairing watcher.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"event", "telegram_channel_setup_plugins_allow"}, {"level", "info"},
                             {"data", {{"status", "fixed"}, {"detail", "added telegram to plugins.allow"}}}}));
  EXPECT_EQ(events[3]["event"], "telegram_channel_setup_pairing_watcher");

  // A rerun skips what is done, adds the channel again and starts another watcher.
  r = b.cli.run({"setup", "telegram-channel", "--token", kGood},
                [](RunOptions& o) { o.env["VANDU_PAIRING_WINDOW_SECONDS"] = "0"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("[1/4] Allowing Telegram plugin... skipped — telegram already in plugins.allow\n"));
  // The fake's second `channels add` updates only enabled and tokenFile. The toolProgress value
  // from the first run therefore survives, and the step finds it and leaves it alone.
  EXPECT_THAT(r.out, HasSubstr("skipped — toolProgress already set; respecting operator value\n"));
  // The list of calls grows over the whole test: one add from the first run and one from this
  // rerun.
  EXPECT_EQ(b.cli.bin().calls("openclaw").size(), 2u);

  // Disconnect: the channel goes, both token lines of .env go, other lines (and the blank before
  // a look-alike key) stay, the token file is removed.
  b.cli.home().write(".openclaw/.env",
                     "A=1\nTELEGRAM_BOT_TOKEN=x\n TELEGRAM_BOT_TOKEN=kept\ntelegram_bot_token=kept\nTELEGRAM_BOT_TOKEN=y\n");
  r = b.cli.run({"setup", "telegram-channel", "--disconnect", "--token", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Disconnecting Telegram channel...\n\n"
                   "  [1/2] Removing Telegram channel (hot-reload, no restart)... ✓ Telegram channel removed\n"
                   "  [2/2] Cleaning up .env... ✓ removed TELEGRAM_BOT_TOKEN from .env\n\n"
                   "✓ Telegram channel disconnected\n");
  // The key has to match exactly from the start of the line. The line with a leading blank and the
  // one in lower case stay, while both exact lines go.
  EXPECT_EQ(readFile(b.cli.home().path(".openclaw/.env")), "A=1\n TELEGRAM_BOT_TOKEN=kept\ntelegram_bot_token=kept\n");
  EXPECT_FALSE(fileExists(tokenFile));
  EXPECT_EQ(b.cli.bin().calls("openclaw").back(), (std::vector<std::string>{"channels", "remove", "--channel", "telegram"}));
  events = b.setupEvents();
  EXPECT_EQ(events.back()["event"], "telegram_channel_disconnect_clear_env");

  // Again: nothing configured, nothing in .env.
  b.cli.bin().add("openclaw", {.err = "Error: channel telegram not configured\n", .exitCode = 1});
  // OpenClaw now exits with 1, but its "not configured" text makes the step count as skipped, so a
  // repeated disconnect still succeeds.
  r = b.cli.run({"setup", "telegram-channel", "--disconnect"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("skipped — Telegram channel not configured\n"));
  EXPECT_THAT(r.out, HasSubstr("skipped — TELEGRAM_BOT_TOKEN not in .env\n"));
}

// Goes through the refusals in the order the command meets them: no token, a malformed token, a
// failing OpenClaw and no OpenClaw. The last two use a valid token to get past the checks on the
// flag.
TEST(SetupTelegramChannel, FailuresBeforeAndAtChannelsAdd) {
  VANDU_REQUIRE_SANDBOX();
  ChannelBench b;
  auto r = b.cli.run({"setup", "telegram-channel"});
  EXPECT_EQ(errText(r), "--token is required (or use --disconnect)\n");
  r = b.cli.run({"setup", "telegram-channel", "--token", "12:short"});
  EXPECT_EQ(errText(r), kFormatError);

  // Four lines on standard output and one on standard error. The error below quotes just the last
  // three of them together, with standard output first: line3, line4, boom.
  b.cli.bin().add("openclaw", {.out = "line1\nline2\nline3\nline4\n", .err = "boom\n", .exitCode = 2});
  r = b.cli.run({"setup", "telegram-channel", "--token", kGood});
  EXPECT_EQ(r.exitCode, 1);
  // The failure is reported twice on standard error, first as the marked line of the setup and
  // then as the command's own final error with the step's name before it.
  EXPECT_THAT(errText(r), HasSubstr("✗ Telegram channel setup failed: openclaw channels add failed: exit status 2 — "));
  EXPECT_THAT(errText(r), ::testing::EndsWith("\nchannels add: openclaw channels add failed: exit status 2 — "
                                              "line3\nline4\nboom\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("[3/4]")));
  // A failed setup writes no events at all, not even for the step that comes before the failing
  // one.
  EXPECT_TRUE(b.setupEvents().empty());
  EXPECT_THAT(errText(r), ::testing::Not(HasSubstr(kGood)));

  // No OpenClaw at all.
  r = b.cli.run({"setup", "telegram-channel", "--token", kGood}, [&](RunOptions& o) {
    // Both places where a program could be found are taken away: the bench's fakes and the system
    // path.
    o.pathFirst.clear();
    o.systemPath = "/nonexistent";
  });
  EXPECT_EQ(errText(r), "openclaw binary not found — is OpenClaw installed?\n");
  // The search for OpenClaw comes before the heading is printed, so standard output stays empty.
  EXPECT_EQ(r.out, "");
}

// Covers the watcher that the setup leaves running: two pending requests, then a single one whose
// first approval fails, then one without a chat id. The test steers it only by rewriting
// telegram-pairing.json, which the watcher reads again at each poll.
TEST(PairingWatcher, ApprovesOnlyALoneRequestAndConfirms) {
  VANDU_REQUIRE_SANDBOX();
  ChannelBench b;
  // The fake refuses the first approval and accepts from the second on, keeping its count in a
  // file because each call is a new process. This forces the watcher through its retry.
  b.cli.bin().addScript("openclaw", R"(
if [ "$1 $2" = "pairing approve" ]; then
  n=$(cat "$HOME/approve-count" 2>/dev/null || echo 0); n=$((n+1)); echo "$n" > "$HOME/approve-count"
  [ "$n" -ge 2 ] || { echo "not yet" >&2; exit 1; }
fi)");
  // Two chats wrote: the owner's and a stranger's. Nobody can tell which is the owner's, so none
  // is approved while both are pending.
  b.cli.home().write(".openclaw/credentials/telegram-pairing.json",
                     R"({"requests":[{"code":"ZZ","id":"1"},{"code":"AB12CD","id":"987654"}]})");
  auto r = b.cli.run({"setup", "telegram-channel", "--token", kGood}, [](RunOptions& o) {
    o.env["VANDU_PAIRING_POLL_SECONDS"] = "0.05";
  });
  ASSERT_EQ(r.exitCode, 0) << r;
  // Waiting for this line first proves that the watcher has read both requests. Without it the
  // check for no approval could pass before any poll took place.
  ASSERT_TRUE(b.watcherLogged("2 pairing requests pending; approving none"));
  // At a poll every 0.05 seconds this leaves room for about six more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several more polls
  for (const auto& call : b.cli.bin().calls("openclaw")) EXPECT_NE(call[0], "pairing") << "approved with two pending";
  // The stranger's request goes (expired, or denied by hand): the one left is approved.
  b.cli.home().write(".openclaw/credentials/telegram-pairing.json", R"({"requests":[{"code":"AB12CD","id":"987654"}]})");
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_TRUE(b.watcherLogged("watcher exiting normally")) << readFile(b.cli.home().path(".openclaw/telegram-pairing-watcher.log"));
  const std::string log = readFile(b.cli.home().path(".openclaw/telegram-pairing-watcher.log"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\] watcher pid=[0-9]+ started)"));
  EXPECT_THAT(log, HasSubstr("] approving code=AB12CD chat=987654\n"));
  // The first and the last occurrence are at the same place, so the line was written once although
  // several polls saw the two requests.
  EXPECT_EQ(log.find("pairing requests pending"), log.rfind("pairing requests pending")) << "logged once";
  EXPECT_THAT(log, HasSubstr("] approve failed; will retry\n"));
  EXPECT_THAT(log, HasSubstr("] pairing approved\n"));
  EXPECT_THAT(log, HasSubstr("] telegram confirm sent to chat=987654\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kGood)));
  auto calls = b.cli.bin().calls("openclaw");
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"pairing", "approve", "telegram", "AB12CD"}));
  ASSERT_EQ(b.tg.calls("sendMessage").size(), 1u);
  auto sent = b.tg.calls("sendMessage")[0];
  // The confirmation has to go out through the same bot whose token was set up.
  EXPECT_EQ(FakeTelegram::token(sent), kGood);
  EXPECT_EQ(sent.body, "chat_id=987654&text=You%27re+linked.+Send+any+message+here+and+I%27ll+reply.");

  // A request without a chat id is approved without a message.
  b.cli.home().write(".openclaw/credentials/telegram-pairing.json", R"({"requests":[{"code":"QQ"}]})");
  // The fake's next count is 6, which is at least 2, so this approval succeeds at the first try.
  b.cli.home().write("approve-count", "5");
  ::unlink(b.cli.home().path(".openclaw/telegram-pairing-watcher.log").c_str());
  r = b.cli.run({"setup", "telegram-channel", "--token", kGood},
                [](RunOptions& o) { o.env["VANDU_PAIRING_POLL_SECONDS"] = "0.05"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  // The old log was removed before this run. Otherwise the same line from the first watcher would
  // satisfy the wait at once.
  ASSERT_TRUE(b.watcherLogged("watcher exiting normally"));
  EXPECT_THAT(readFile(b.cli.home().path(".openclaw/telegram-pairing-watcher.log")),
              ::testing::Not(HasSubstr("telegram confirm sent")));
  // Still the one message from the first half: the approval without a chat id added none.
  EXPECT_EQ(b.tg.calls("sendMessage").size(), 1u);
}

// Takes the token from a file and from standard input, and looks at the process list twice in each
// round: while OpenClaw adds the channel and after the command has returned.
TEST(SetupTelegramChannel, TokenFromAFileOrStandardInputNeverOnACommandLine) {
  VANDU_REQUIRE_SANDBOX();
  ChannelBench b;
  // A token of its own: other tests running beside this one put kGood on their command lines.
  const std::string token = "531975208:Hq3Ws8Ex1Rd6Tc4Yv9Ub2In7Om5Pl0Ka3Zj";
  // While OpenClaw adds the channel, every command line on the machine is read.
  b.cli.bin().addScript("openclaw", R"SH(
if [ "$1 $2" = "channels add" ]; then ps -eo args > "$HOME/ps-$(cat "$HOME/round")"; fi)SH");
  // The blanks around the token are on purpose: the stored file is expected to hold the token
  // alone with one line break.
  b.cli.home().write("bot-token", "  " + token + "\n", 0600);
  struct Case {
    // The name also goes into the file "round", from which the fake builds the name of its process
    // list: ps-file and ps-stdin.
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"file", {"setup", "telegram-channel", "--token-file", b.cli.home().path("bot-token")}, std::nullopt},
      {"stdin", {"setup", "telegram-channel", "--token", "-"}, token + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be written before the run, because the fake reads it while the command is still
    // working.
    b.cli.home().write("round", c.name);
    auto r = b.cli.run(c.args, [&](RunOptions& o) {
      o.input = c.input;
      // Long enough for the watcher to be still running when the process list is taken after the
      // command, and short enough for it to end soon by itself.
      o.env["VANDU_PAIRING_WINDOW_SECONDS"] = "3";
    });
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(readFile(b.cli.home().path(".openclaw/credentials/telegram-bot-token")), token + "\n");
    const std::string ps = readFile(b.cli.home().path(std::string("ps-") + c.name));
    // Shows that the list really caught OpenClaw's command line. Without this, an empty list would
    // pass the next check.
    EXPECT_THAT(ps, HasSubstr("channels add --channel telegram --token-file"));
    EXPECT_THAT(ps, ::testing::Not(HasSubstr(token)));
    // The watcher runs on after the command: its command line holds no token either.
    const auto later = bench::runProgram("ps", {"-eo", "args"});
    // The same guard for the watcher: the absence of the token means something only if the watcher
    // is in the list.
    EXPECT_THAT(later.out, HasSubstr("telegram-pairing-watcher.sh"));
    EXPECT_THAT(later.out, ::testing::Not(HasSubstr(token)));
  }
  EXPECT_EQ(errText(b.cli.run({"setup", "telegram-channel", "--token", kGood, "--token-file", "x"})),
            "use either --token or --token-file, not both\n");
  // A dash asks for the token on standard input. With nothing there the run ends with an error of
  // its own, not the one for a bad format.
  EXPECT_EQ(errText(b.cli.run({"setup", "telegram-channel", "--token", "-"})), "no token on standard input\n");
  EXPECT_THAT(errText(b.cli.run({"setup", "telegram-channel", "--token-file", b.cli.home().path("none")})),
              ::testing::StartsWith("read token file: "));
}

// Runs the same setup against a real OpenClaw, to show that it accepts the arguments and writes
// the tokenFile entry that the fake elsewhere only imitates.
TEST(SetupTelegramChannel, RealOpenClawAddsTheChannelFromTheTokenFile) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  ChannelBench b;
  b.cli.home().write(".openclaw/openclaw.json", "{}");
  // A small wrapper starts OpenClaw's script with the chosen node. The exec leaves no extra shell
  // behind, and the quoted "$@" passes each argument on unchanged.
  b.cli.home().write(".npm-global/bin/openclaw",
                     "#!/bin/sh\nexec '" + oc.node + "' '" + oc.openclawMjs + "' \"$@\"\n", 0755);
  auto r = b.cli.run({"setup", "telegram-channel", "--token", kGood}, [](RunOptions& o) {
    o.env["VANDU_PAIRING_WINDOW_SECONDS"] = "0";
    o.timeout = std::chrono::seconds(180);
  });
  ASSERT_EQ(r.exitCode, 0) << r;
  const json cfg = json::parse(readFile(b.cli.home().path(".openclaw/openclaw.json")));
  EXPECT_EQ(cfg["channels"]["telegram"]["tokenFile"], b.cli.home().path(".openclaw/credentials/telegram-bot-token"));
  // The configuration refers to the token by its path only; the token itself must not be copied
  // into it.
  EXPECT_FALSE(cfg["channels"]["telegram"].contains("botToken"));
  EXPECT_EQ(cfg["channels"]["telegram"]["streaming"]["preview"]["toolProgress"], false);
  // The run began with an empty object, so the setup had to create the allow list before it could
  // add telegram.
  EXPECT_EQ(cfg["plugins"]["allow"], json::array({"telegram"}));
}

// ---- setup transcription -------------------------------------------------------------------------

const std::string kAIBase = std::string(buildinfo::ServiceOrigin) + "/api/v1/ai";

// Serves both variants: the local one works on the runner's own home, the remote one on `remote`,
// which plays the instance's home. The fake systemctl records gateway restarts instead of doing
// them.
struct TranscriptionBench {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  TempHome remote;  // the instance's home for the remote variant
  TranscriptionBench() {
    cli.options().inSandbox = &box;
    cli.options().env["NO_COLOR"] = "1";
    cli.bin().add("systemctl");
  }
  std::vector<json> setupEvents() const {
    return eventsIn(box.path("/tmp/openclaw/setup-events-" + host::utcDate(base::now()) + ".log"));
  }
  // The instance as the service shows it; its approval c1 is granted at the first poll.
  void serveRemote() {
    api.on("GET", "/api/v1/instances", 200, json::array({{{"id", "i-1"}, {"name", "alpha"}, {"status", "running"}}}));
    api.on("GET", "/api/v1/instances/i-1", 200, json{{"id", "i-1"}, {"name", "alpha"}, {"status", "running"}});
    api.on("GET", "/api/v1/confirmations/c1", 200, json{{"status", "approved"}});
  }
};

// Enables, shows and disables transcription on one home directory, and reads the event log at the
// end for the whole sequence. The exact file text matters here, since the user's own settings
// share the file.
TEST(SetupTranscription, LocalEnableStatusDisable) {
  VANDU_REQUIRE_SANDBOX();
  TranscriptionBench b;
  // The keys are out of alphabetical order and one value is not ASCII, so the comparison below can
  // tell an ordered rewrite from a sorted one. The image entry beside audio has to survive both
  // enable and disable.
  b.cli.home().write(".openclaw/openclaw.json",
                     R"({"zeta": {"name": "Zoë"}, "tools": {"media": {"image": {"enabled": true}}}, "alpha": 1})");
  // Here the providers lie under an outer "models" key, while the other tests put them at the top
  // of the file. The key is found in both shapes.
  b.cli.home().write(".openclaw/agents/main/agent/models.json",
                     R"({"models": {"providers": {"vandu": {"apiKey": "vk-local-123"}}}})");
  auto r = b.cli.run({"setup", "transcription", "enable"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::EndsWith("\n✓ Audio transcription enabled\n\n"
                                         "  Provider:        Vandu AI (Whisper)\n"
                                         "  Echo transcript: yes (transcript shown in chat)\n\n"
                                         "Voice notes will now be transcribed automatically.\n"));
  EXPECT_EQ(b.api.count("GET", "/api/v1/instances"), 0u) << "the local variant never calls the API";
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/*/exec"), 0u);
  // Key order kept, non-ASCII escaped, no final line break.
  EXPECT_EQ(readFile(b.cli.home().path(".openclaw/openclaw.json")),
            "{\n  \"zeta\": {\n    \"name\": \"Zo\\u00eb\"\n  },\n  \"tools\": {\n    \"media\": {\n"
            "      \"image\": {\n        \"enabled\": true\n      },\n      \"audio\": {\n        \"enabled\": true,\n"
            "        \"echoTranscript\": true,\n        \"models\": [\n          {\n            \"provider\": \"openai\",\n"
            "            \"model\": \"whisper-1\",\n            \"baseUrl\": \"" + kAIBase + "\"\n          }\n        ]\n"
            "      }\n    }\n  },\n  \"alpha\": 1\n}");
  const std::string auth = b.cli.home().path(".openclaw/agents/main/agent/auth-profiles.json");
  EXPECT_EQ(fileMode(auth), 0600);
  EXPECT_EQ(json::parse(readFile(auth)),
            (json{{"version", 1},
                  {"profiles", {{"openai:vandu-transcription", {{"type", "token"}, {"provider", "openai"}, {"token", "vk-local-123"}}}}},
                  {"lastGood", {{"openai", "openai:vandu-transcription"}}},
                  {"usageStats", json::object()}}));
  // One restart for the enable, and no other systemctl call.
  EXPECT_EQ(b.cli.bin().calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "openclaw-gateway.service"}}));

  r = b.cli.run({"setup", "transcription", "status"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Audio Transcription — local\n" + std::string("─────────────────────────────────") +
                               "\n  Status:              enabled\n  Provider:            openai\n"
                               "  Model:               whisper-1\n  Base URL:            " + kAIBase +
                               "\n  Echo transcript:     yes\n  Auth profile:        present\n\n"));
  r = b.cli.run({"-o", "json", "setup", "transcription", "status"});
  // Compared as text because the key order is part of the output: enabled comes first, so the keys
  // are not sorted.
  EXPECT_EQ(r.out, "{\n  \"enabled\": true,\n  \"echoTranscript\": true,\n  \"provider\": \"openai\",\n"
                   "  \"model\": \"whisper-1\",\n  \"baseUrl\": \"" + kAIBase + "\",\n  \"hasAuthProfile\": true\n}\n");

  r = b.cli.run({"-o", "json", "setup", "transcription", "disable"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"transcription\": \"disabled\"\n}\n");
  // The local disable leaves an emptied tools.media alone (here it still holds image).
  EXPECT_EQ(json::parse(readFile(b.cli.home().path(".openclaw/openclaw.json")))["tools"]["media"],
            (json{{"image", {{"enabled", true}}}}));
  // Disabling also removes the mark that named the transcription profile as the last good one for
  // openai.
  EXPECT_EQ(json::parse(readFile(auth))["lastGood"], json::object());

  r = b.cli.run({"setup", "transcription", "status"});
  EXPECT_THAT(r.out, HasSubstr("  Status:              disabled\n\n  Enable with: vandu setup transcription enable\n\n"));

  auto events = b.setupEvents();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["event"]);
  // The two status runs in between add nothing. In both changes the restart is logged before the
  // event that reports the change itself.
  EXPECT_EQ(names, (std::vector<std::string>{"gateway_restart_attempt", "gateway_restart_ok", "transcription_enabled",
                                             "gateway_restart_attempt", "gateway_restart_ok",
                                             "transcription_disabled"}));
  // Enabling records an instance name even for the local variant, while disabling records only the
  // target.
  EXPECT_EQ(events[2]["data"], (json{{"instance", "local"}, {"target", "local"}}));
  EXPECT_EQ(events[5]["data"], (json{{"target", "local"}}));
  EXPECT_EQ(events[0]["level"], "warn");
}

// First no usable key, then a usable key with a gateway that can't be restarted. The two differ in
// what they leave behind: the first changes nothing, the second has already written its files.
TEST(SetupTranscription, LocalFailures) {
  VANDU_REQUIRE_SANDBOX();
  TranscriptionBench b;
  b.cli.home().write(".openclaw/openclaw.json", "{}");
  // A token under another profile id counts as no key.
  b.cli.home().write(".openclaw/agents/main/agent/auth-profiles.json",
                     R"({"profiles": {"other:default": {"token": "t"}}})");
  auto r = b.cli.run({"setup", "transcription", "enable"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "no Vandu AI API key found — is Vandu AI activated?\n");
  // The key is looked up before the configuration is written, so the file is unchanged byte for
  // byte.
  EXPECT_EQ(readFile(b.cli.home().path(".openclaw/openclaw.json")), "{}");

  // An empty key in models.json and the vandu:default profile: that token is used.
  b.cli.home().write(".openclaw/agents/main/agent/models.json", R"({"providers": {"vandu": {"apiKey": ""}}})");
  b.cli.home().write(".openclaw/agents/main/agent/auth-profiles.json",
                     R"({"profiles": {"vandu:default": {"token": "vk-profile"}}})");
  // The restart is the last thing that can go wrong, so everything before it is still carried out.
  b.cli.bin().add("systemctl", {.err = "Failed to connect to bus\n", .exitCode = 1});
  r = b.cli.run({"setup", "transcription", "enable"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errText(r), "failed to restart gateway: exit status 1: Failed to connect to bus\n");
  // The profile was stored before the restart failed and is not rolled back. Its value also shows
  // that the empty key in models.json was passed over for the profile's token.
  EXPECT_EQ(json::parse(readFile(b.cli.home().path(".openclaw/agents/main/agent/auth-profiles.json")))["profiles"]
                                                                                                     ["openai:vandu-transcription"]["token"],
            "vk-profile");
  auto events = b.setupEvents();
  // Just the attempt and its failure: transcription_enabled is not logged when the restart fails,
  // and the earlier run without a key logged nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "gateway_restart_failed");
  EXPECT_EQ(events[1]["data"]["error"], "exit status 1: Failed to connect to bus");
}

// The fake endpoint runs each received command with bash against a second home directory, so the
// remote scripts really do their work and the test can read the files they leave.
TEST(SetupTranscription, RemoteThroughExecWithApproval) {
  VANDU_REQUIRE_SANDBOX();
  TranscriptionBench b;
  b.serveRemote();
  // Each remote step is an exec that runs Python on the fake's side, after an approval poll: about
  // a minute in all on a quiet machine, so a loaded one needs more than the usual 30 s per run.
  b.cli.options().timeout = std::chrono::minutes(3);
  // The first exec asks for an approval; the rest pass.
  auto approvalAsked = std::make_shared<std::atomic<bool>>(false);
  // The handler takes its own copy of the path and a shared hold on the flag, so it doesn't depend
  // on the locals of this test.
  auto home = b.remote.path();
  b.api.on("POST", "/api/v1/instances/i-1/exec", [home, approvalAsked](const RecordedRequest& req) {
    // exchange returns the old value and sets the flag in one step. The first request sees false
    // and gets the 403; each later one sees true and is run.
    if (!approvalAsked->exchange(true)) {
      return Reply::json(403, {{"error", "confirmation_required"}, {"confirmation_id", "c1"},
                               {"confirmation_url", "https://x/c1"}, {"message", "Approve"}});
    }
    base::RunOptions o;
    // Pointing HOME at the remote directory makes the scripts find the instance's files and not
    // those of the machine running the test.
    o.env = {{"HOME", home}};
    auto r = base::runBash(req.json()["command"].get<std::string>(), {}, o);
    return Reply::json(200, {{"stdout", r.out}, {"stderr", r.err}, {"exit_code", r.exitCode}});
  });
  b.remote.write(".openclaw/openclaw.json", R"({"tools": {"media": {}}, "messages": {"ackReaction": "👀"}})");
  // The key holds single quotes and $HOME. Put into a shell command unescaped, it would end the
  // quoting or be expanded, and the stored token would differ.
  b.remote.write(".openclaw/agents/main/agent/models.json", R"({"providers": {"vandu": {"apiKey": "vk-'quoted'-$HOME"}}})");

  // No argument and no local openclaw.json: the only instance, remotely.
  auto r = b.cli.run({"setup", "transcription", "enable"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Audio features enabled on alpha\n\n  Speech-to-text:  Vandu AI (Whisper)\n"
                               "  Text-to-speech:  Vandu AI (TTS-1, voice: alloy)\n"));
  EXPECT_THAT(errText(r), HasSubstr("Approve here: https://x/c1"));
  // Looks at each command sent, the refused first one included. Only two forms are allowed: a
  // Python script in single quotes and the plain gateway restart.
  for (const auto& req : b.api.find("POST", "/api/v1/instances/i-1/exec")) {
    const std::string cmd = req.json()["command"];
    EXPECT_THAT(cmd, ::testing::AnyOf(::testing::StartsWith("python3 -c '"),
                                      ::testing::Eq("systemctl --user restart openclaw-gateway.service")));
    // The start of the key, up to its first quote, must not show up in a command.
    EXPECT_THAT(cmd, ::testing::Not(HasSubstr("vk-'")));
  }
  const json cfg = json::parse(readFile(b.remote.path(".openclaw/openclaw.json")));
  EXPECT_EQ(cfg["messages"]["tts"], (json{{"auto", "always"}, {"provider", "openai"},
                                          {"openai", {{"baseUrl", kAIBase}, {"model", "tts-1"}, {"voice", "alloy"}}}}));
  EXPECT_EQ(cfg["messages"]["ackReaction"], "👀");
  // The token arrives unchanged, with its quotes in place and $HOME not expanded.
  EXPECT_EQ(json::parse(readFile(b.remote.path(".openclaw/agents/main/agent/auth-profiles.json")))["profiles"]
                                                                                                 ["openai:vandu-transcription"]["token"],
            "vk-'quoted'-$HOME");

  r = b.cli.run({"-o", "json", "setup", "transcription", "status", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The remote status has four more fields than the local one, all about speech output, which only
  // the remote enable sets up.
  EXPECT_EQ(json::parse(r.out), (json{{"enabled", true}, {"echoTranscript", true}, {"provider", "openai"},
                                      {"model", "whisper-1"}, {"baseUrl", kAIBase}, {"hasAuthProfile", true},
                                      {"ttsEnabled", true}, {"ttsProvider", "openai"}, {"ttsModel", "tts-1"},
                                      {"ttsVoice", "alloy"}}));

  r = b.cli.run({"setup", "transcription", "disable", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const json after = json::parse(readFile(b.remote.path(".openclaw/openclaw.json")));
  // The instance's media object was empty before enabling and held only audio afterwards, so it is
  // empty again once audio is gone.
  EXPECT_FALSE(after["tools"].contains("media")) << "remote disable drops the emptied tools.media";
  EXPECT_FALSE(after["messages"].contains("tts"));

  r = b.cli.run({"setup", "transcription", "status", "alpha"});
  EXPECT_THAT(r.out, HasSubstr("Audio Features — alpha\n"));
  EXPECT_THAT(r.out, HasSubstr("  Auth profile:        missing\n\n  Enable with: vandu setup transcription enable alpha\n\n"));

  // Without openclaw.json on the instance, the step's "ERROR:" line fails the enable.
  ::unlink(b.remote.path(".openclaw/openclaw.json").c_str());
  r = b.cli.run({"setup", "transcription", "enable", "alpha"});
  EXPECT_EQ(r.exitCode, 1);
  // The script's own output line becomes the reason in the error, behind the name of the step that
  // failed.
  EXPECT_EQ(errText(r), "failed to write audio config: ERROR: openclaw.json not found\n");

  auto events = b.setupEvents();
  ASSERT_FALSE(events.empty());
  // The event lands in the log on this side, although the work was done on the instance. It is the
  // third entry, as in the local run, where two restart events come first.
  EXPECT_EQ(events[2], (json{{"event", "transcription_enabled"}, {"level", "info"},
                             {"data", {{"instance", "alpha"}, {"target", "remote"}}}}));
}

}  // namespace
}  // namespace vandu::commands
