// The claude-code session commands, pair and doctor, called in-process against a real tmux server
// on a private socket and a fake `claude` that shows Claude Code's first-run screens and reacts to
// keys. Waits run on a clock that moves ten times faster than real time (on an idle machine).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "commands/claude_code/claude_code.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

const std::string kURL =
    "https://claude.ai/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&response_type=code"
    "&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback&scope=org%3Acreate_api_key&state=Zx9";

// Claude Code's first-run screens: the bypass dialog (declined unless Down comes before Enter), the
// text style, the login method and the sign-in address over three lines, then the code. With a
// Telegram token it starts a child that looks like the plugin's bun server.
const char* kFakeClaude = R"FAKE(#!/usr/bin/env bash
state="$HOME/.fake-claude"
mkdir -p "$state"
echo "$$" >> "$state/pids"
echo "$*" >> "$state/args"
if [ -n "${TELEGRAM_BOT_TOKEN:-}" ]; then
  (exec -a "bun server.ts" sleep 600) &
  echo "$!" >> "$state/pids"
fi
key() { IFS= read -rsn1 k; printf '%s' "$k"; }
clear
echo "WARNING: Claude Code running in Bypass Permissions mode"
echo " > 1. No, exit"
echo "   2. Yes, I accept"
seen=""
while :; do
  k=$(key)
  case "$k" in
    B) seen=down ;;
    "") [ "$seen" = down ] && break; echo "declined"; exit 1 ;;
  esac
done
clear
echo "Choose the text style that looks best with your terminal"
k=$(key)
if [ ! -f "$HOME/.claude/.credentials.json" ]; then
  clear
  echo "Select login method:"
  echo " > 1. Claude account with subscription"
  k=$(key)
  clear
  echo "Browser didn't open? Use the url below to sign in (c to copy)"
  echo
  url=$(cat "$state/url")
  echo "${url:0:70}"
  echo "${url:70:70}"
  echo "${url:140}"
  echo
  echo "Paste code here if prompted >"
  while :; do
    k=$(key)
    if [ "$k" = c ] && [ -f "$state/copy" ]; then tmux set-buffer -- "$url"; fi
    [ "$k" != c ] && break
  done
  read -r code
  code="$k$code"
  if [ "$code" = good-code ]; then mkdir -p "$HOME/.claude"; echo '{}' > "$HOME/.claude/.credentials.json"; fi
  echo "Login done. Press Enter to continue"
  read -r _; read -r _
fi
clear
echo "Listening for channel messages from: plugin:telegram@claude-plugins-official"
echo "  >> bypass permissions on"
exec sleep 600
)FAKE";

// A clock whose sleeps take a tenth of their length in real time (times the run's slowdown
// factor: the fake session's shell reacts to keys in those sleeps, and a busy machine needs longer).
struct FastClock {
  base::Clock::Steady::time_point steady{std::chrono::hours(1)};
  std::vector<long> sleeps;
  base::Clock clock() {
    base::Clock c = base::Clock::real();
    c.now = [this] { return steady; };
    c.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(static_cast<long>(d.count()));
      std::this_thread::sleep_for(scaled(d) / 10);
      steady += d;
    };
    return c;
  }
};

struct SessionBench {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeAPI api;  // Telegram's getMe and the AI backend's auth_check
  FastClock fast;
  output::StringIO cap;
  RunContext ctx{.io = cap.io(), .clock = fast.clock()};

  SessionBench() {
    output::setNoColor(true);
    const char* path = std::getenv("PATH");
    user.env.set("PATH", bin.dir() + ":" + (path ? path : "/usr/bin:/bin"));
    user.env.set("TMUX_TMPDIR", home("tmux"));
    user.env.unset("TMUX");
    user.env.set("VANDU_TELEGRAM_API_BASE", api.url());
    makeDirs(home("tmux"), 0700);
    user.home.write(".npm-global/bin/claude", kFakeClaude, 0755);
    user.home.write(".fake-claude/url", kURL);
    api.on("GET", "/bot7:cl/getMe", 200, json{{"ok", true}, {"result", {{"username", "cl_bot"}}}});
  }
  ~SessionBench() {
    tmux({"kill-server"});
    if (auto pids = base::tryReadFile(home(".fake-claude/pids"))) {
      std::istringstream in(*pids);
      for (int pid; in >> pid;) ::kill(pid, SIGKILL);
    }
    output::setNoColor(false);
  }
  std::string home(const std::string& rel = "") const { return rel.empty() ? user.home.path() : user.home.path(rel); }
  RunContext run(bool json) {
    RunContext c = ctx;
    c.home = home();
    c.json = json;
    return c;
  }
  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions o;
    o.combineOutput = true;
    return base::run(argv, o).out;
  }
  bool hasSession() {
    std::vector<std::string> argv{"tmux", "has-session", "-t", "cl"};
    return base::run(argv).ok();
  }
  // The JSON object printed since the last call.
  json lastJSON() {
    std::string out = cap.out().substr(seen_);
    seen_ = cap.out().size();
    return json::parse(out);
  }
  std::string newOut() {
    std::string out = cap.out().substr(seen_);
    seen_ = cap.out().size();
    return out;
  }

 private:
  size_t seen_ = 0;
};

std::string thrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ClaudeCodeSession, SignInThenReadyThenStop) {
  SessionBench b;
  runClaudeCodeStartSession(b.run(true));
  json j = b.lastJSON();
  EXPECT_EQ(j, (json{{"status", "needs_oauth"},
                     {"needs_oauth", true},
                     {"oauth_url", kURL},
                     {"next", "Show the URL to the user; on their code run: vandu claude-code submit-oauth <code>"}}));
  EXPECT_TRUE(b.hasSession());
  // The session runs Claude Code with the channel plugin and permission prompts off, in the home.
  EXPECT_EQ(b.user.home.read(".fake-claude/args"),
            "--channels plugin:telegram@claude-plugins-official --dangerously-skip-permissions\n");
  EXPECT_EQ(json::parse(b.user.home.read(".claude.json"))["projects"][b.home()]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(json::parse(b.user.home.read(".claude/settings.json"))["enabledPlugins"]["telegram@claude-plugins-official"],
            true);
  EXPECT_EQ(b.user.home.read(".config/systemd/user/cl-watchdog.service"),
            readFile(std::string(VANDU_SOURCE_DIR) +
                     "/src/embedded/files/skills/vandu-claude-code/files/cl-watchdog.service"));

  runClaudeCodeSubmitOAuth(b.run(true), "  good-code \n");
  EXPECT_EQ(b.lastJSON(), (json{{"status", "ok"}, {"logged_in", true}}));

  // Running and signed in: ready, no token so the plugin check is skipped.
  runClaudeCodeStartSession(b.run(false));
  EXPECT_THAT(b.newOut(), HasSubstr("✓ Session already running and logged in\n"));

  runClaudeCodeStopSession(b.run(true));
  EXPECT_EQ(b.lastJSON(), (json{{"session", false}, {"status", "stopped"}, {"watchdog_active", false}}));
  EXPECT_FALSE(b.hasSession());
  EXPECT_EQ(b.sd.calls().back(), (std::vector<std::string>{"--user", "stop", "cl-watchdog.timer"}));
}

TEST(ClaudeCodeSession, AddressFromThePasteBufferAndNoAddress) {
  SessionBench b;
  b.user.home.write(".fake-claude/copy", "");
  runClaudeCodeStartSession(b.run(false));
  EXPECT_THAT(b.newOut(), HasSubstr("OAuth URL:           " + kURL + "\n! Send this URL to the user. On their code, "
                                    "run: vandu claude-code submit-oauth <code>\n"));

  // A wrong code does not sign in.
  runClaudeCodeSubmitOAuth(b.run(false), "bad-code");
  EXPECT_THAT(b.newOut(), HasSubstr("! Code submitted, but login not confirmed yet"));

  // A session that shows no address: the JSON says so.
  b.tmux({"kill-server"});
  b.user.home.write(".fake-claude/url", "");
  ::unlink(b.home(".fake-claude/copy").c_str());
  b.tmux({"new-session", "-d", "-s", "cl", "echo 'Use the url below'; sleep 600"});
  runClaudeCodeStartSession(b.run(true));
  json j = b.lastJSON();
  EXPECT_EQ(j["oauth_url"], "");
  EXPECT_EQ(j["error"], "could not capture OAuth URL — attach with 'tmux attach -t cl' to read it");
  EXPECT_FALSE(j.contains("next"));
}

TEST(ClaudeCodeSession, RefusalsAndChecks) {
  SessionBench b;
  // The session bot's token equals the gateway's: no session is started.
  b.user.home.write(".claude/channels/telegram/.env", "TELEGRAM_BOT_TOKEN=7:cl\n", 0600);
  b.user.home.write(".openclaw/.env", "TELEGRAM_BOT_TOKEN=7:cl\n");
  EXPECT_THAT(thrownText([&] { runClaudeCodeStartSession(b.run(true)); }),
              ::testing::StartsWith("refusing to start: the cl Telegram token equals the OpenClaw gateway token, so "
                                    "the session would poll the gateway bot (409 Conflict). Set a SEPARATE bot"));
  EXPECT_FALSE(b.hasSession());
  EXPECT_THAT(thrownText([&] { runClaudeCodeResetSession(b.run(true)); }),
              ::testing::StartsWith("refusing to restart: the cl Telegram token equals the OpenClaw gateway token (409 "
                                    "Conflict)"));

  // set-token with the gateway's token fails before anything is written.
  ::unlink(b.home(".claude/channels/telegram/.env").c_str());
  EXPECT_THAT(thrownText([&] { runClaudeCodeSetToken(b.run(true), " 7:cl "); }),
              ::testing::StartsWith("that is the OpenClaw gateway's own bot token"));
  EXPECT_FALSE(b.user.home.exists(".claude/channels/telegram/.env"));
  EXPECT_FALSE(b.hasSession());
  // A token Telegram refuses.
  b.api.on("GET", "/bot8:bad/getMe", 401, json{{"ok", false}});
  EXPECT_EQ(thrownText([&] { runClaudeCodeSetToken(b.run(true), "8:bad"); }),
            "token validation failed (getMe): bad token (getMe ok=false)");

  EXPECT_EQ(thrownText([&] { runClaudeCodeSubmitOAuth(b.run(true), "x"); }),
            "cl session not running — run 'vandu claude-code install' first");
  EXPECT_EQ(thrownText([&] { runClaudeCodePair(b.run(true), ""); }),
            "cl session not running — run 'vandu claude-code install' first");

  ::unlink(b.home(".npm-global/bin/claude").c_str());
  b.user.env.set("PATH", b.bin.dir() + ":/usr/bin:/bin");
  EXPECT_EQ(thrownText([&] { runClaudeCodeStartSession(b.run(true)); }),
            "claude is not installed — run 'vandu claude-code install' first");
}

TEST(ClaudeCodeSession, SetTokenPairAndDoctor) {
  SessionBench b;
  b.user.home.write(".claude/.credentials.json", "{}");
  b.sd.setActive("cl-watchdog.timer", {"active"});
  b.user.home.write(".vandu/api-key", "k\n");
  b.user.home.write(".vandu/api-url", b.api.url() + "\n");
  b.api.on("GET", "/api/v1/ai/auth_check", 200, json{{"ok", true}});

  runClaudeCodeSetToken(b.run(true), "7:cl");
  EXPECT_EQ(b.lastJSON(), (json{{"bot_username", "cl_bot"}, {"plugin_mcp", "ok"}, {"status", "ok"}}));
  EXPECT_EQ(b.user.home.read(".claude/channels/telegram/.env"), "TELEGRAM_BOT_TOKEN=7:cl\n");
  EXPECT_EQ(fileMode(b.home(".claude/channels/telegram/.env")), 0600u);

  // Pairing without a code: two pending codes are refused, one is used and named.
  const std::string access = ".claude/channels/telegram/access.json";
  b.user.home.write(access, R"({"pending":{"111111":{"expiresAt":99999999999999},"222222":{"expiresAt":99999999999999}},"allowFrom":[]})");
  EXPECT_THAT(thrownText([&] { runClaudeCodePair(b.run(true), ""); }),
              ::testing::StartsWith("2 pairing codes are pending — ask the user for the 6-digit code"));
  b.user.home.write(access, R"({"pending":{"333333":{"expiresAt":1}},"allowFrom":[]})");
  EXPECT_EQ(thrownText([&] { runClaudeCodePair(b.run(true), ""); }),
            "no pairing code given and none pending — have the user DM the bot, then pass the 6-digit code");
  b.user.home.write(access, R"({"pending":{"444444":{"expiresAt":99999999999999}},"allowFrom":["555"]})");
  runClaudeCodePair(b.run(false), "");
  EXPECT_EQ(b.newOut(), "Pairing code:        444444 (the one pending)\n✓ Paired Telegram user 555\n");
  // The keys reach the pane through the tmux server and the terminal: wait for them to show.
  std::string pane;
  EXPECT_TRUE(pollUntil(
      [&] { return (pane = b.tmux({"capture-pane", "-t", "cl", "-p"})).find("/telegram:access pair 444444") !=
                   std::string::npos; },
      std::chrono::seconds(10)))
      << pane;

  // Healthy: nothing applied, no restart.
  runClaudeCodeDoctor(b.run(true));
  json d = b.lastJSON();
  EXPECT_EQ(d.size(), 17u);
  EXPECT_EQ(d["healthy"], true) << d.dump();
  EXPECT_EQ(d["changed"], false);
  EXPECT_EQ(d["restarted"], false);
  EXPECT_TRUE(d["fixes_applied"].is_null());
  EXPECT_TRUE(d["errors"].is_null());
  EXPECT_EQ(d["paired_user"], "555");
  EXPECT_EQ(d["ai_auth"], "ok");

  // The AI backend refuses the key: not healthy, with the status it got.
  b.api.on("GET", "/api/v1/ai/auth_check", 403, json{{"error", "forbidden"}});
  runClaudeCodeDoctor(b.run(false));
  const std::string out = b.newOut();
  EXPECT_THAT(out, HasSubstr("Server hosted by claude: yes\n"));
  EXPECT_THAT(out, HasSubstr("AI backend auth:     REJECTED (HTTP 403) — instance key/subscription invalid on "));
  EXPECT_THAT(out, HasSubstr("! Telegram channel NOT healthy — see the failing checks above\n"));
}

}  // namespace
}  // namespace vandu::commands
