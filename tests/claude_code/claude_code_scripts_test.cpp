// The Claude Code skill's scripts run for real (bash, python3, tmux on a private socket): the prompt
// hooks, install-hooks.py, the watchdog and transcribe.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "host/host_bench.hpp"
#include "support/fake_api.hpp"
#include "support/poll.hpp"
#include "support/slowdown.hpp"

namespace vandu::claude_code {
namespace {

using namespace vandu::bench;
using nlohmann::json;

// Gives the path of a script in the source tree, so a test runs the file as it stands there and
// not an installed copy.
std::string script(const std::string& name) {
  return std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/skills/vandu-claude-code/files/" + name;
}

// A home with a private tmux socket folder and fake programs first on PATH.
struct ScriptEnv {
  TempHome home;
  FakeBin bin;
  RunOptions opts;
  ScriptEnv() {
    // TMUX_TMPDIR points at this folder, and tmux puts its sockets below it, so it has to exist
    // before the first tmux call. The setting also keeps the kill-server in the destructor away
    // from sessions of whoever runs the tests.
    makeDirs(home.path("tmux"), 0700);
    opts.home = home.path();
    opts.pathFirst = {bin.dir()};
    opts.env["TMUX_TMPDIR"] = home.path("tmux");
  }
  // The body of a destructor runs before the members go, so home and opts are still usable here.
  // Without this call a tmux server started by a test or by a script would outlive the test. The
  // result is ignored, as many tests start no server.
  ~ScriptEnv() { tmux({"kill-server"}); }
  RunResult run(const std::string& name, const std::vector<std::string>& args = {}, const std::string& input = "",
                std::map<std::string, std::string> env = {}) {
    // Works on a copy, so env and input of one call do not leak into the next. What should hold
    // for every later call goes into opts itself, as the goal test does with the API address.
    RunOptions o = opts;
    for (auto& [k, v] : env) o.env[k] = v;
    o.input = input;
    return runProgram(script(name), args, o);
  }
  // Uses the same opts as run(), so a test looks at the same tmux server the scripts talk to.
  RunResult tmux(const std::vector<std::string>& args) { return runProgram("tmux", args, opts); }
};

// The hooks read a JSON object with the key prompt from standard input; dump() escapes the quotes
// and line breaks that telegram() puts into the text.
std::string prompt(const std::string& text) { return json{{"prompt", text}}.dump(); }
// The text stands on its own lines between the tags, so a command sent through the channel is not
// at the very start of the prompt, and the chat id is found only in the opening tag.
std::string telegram(const std::string& chat, const std::string& text) {
  return "<channel source=\"plugin:telegram:telegram\" chat_id=\"" + chat + "\" user=\"ann\">\n" + text +
         "\n</channel>";
}

TEST(ClaudeCodeHooks, MatchingPerFamily) {
  struct Case {
    const char* hook;
    std::string input;
    const char* want;  // standard output
  };
  // Level and model are lower-cased, and only the first word after !model counts:
  // "Claude-Opus-4-8[1m] please" gives claude-opus-4-8[1m]. In loop and goal texts each run of
  // blanks, tabs and line breaks becomes one blank, so "5m \t check   the build" is typed as "5m
  // check the build". A bare !loop passes as /loop, while a bare !effort is answered with its
  // usage.
  const Case cases[] = {
      {"effort", prompt(telegram("42", "!effort HIGH")), "DRYRUN match effort_cmd=[/effort high] chat_id=[42]\n"},
      {"effort", prompt("!effort"),
       "DRYRUN reject reply=[⚙️ Usage: !effort <level> — one of: low, medium, high, xhigh, max, ultracode, auto] "
       "chat_id=[]\n"},
      {"effort", prompt("!effort turbo"),
       "DRYRUN reject reply=[⚙️ Unknown effort level: turbo. Use one of: low, medium, high, xhigh, max, ultracode, "
       "auto] chat_id=[]\n"},
      {"model", prompt("!model Opus"), "DRYRUN match model_cmd=[/model opus] chat_id=[]\n"},
      {"model", prompt("!model Claude-Opus-4-8[1m] please"), "DRYRUN match model_cmd=[/model claude-opus-4-8[1m]] chat_id=[]\n"},
      {"model", prompt("!model gpt-4"),
       "DRYRUN reject reply=[🧠 Unknown model: gpt-4. Try: opus, sonnet, haiku, opusplan, opus[1m], or a full id like "
       "claude-opus-4-8] chat_id=[]\n"},
      {"loop", prompt("!loop   5m \t check   the build"), "DRYRUN match loop_cmd=[/loop 5m check the build] chat_id=[]\n"},
      {"loop", prompt("!loop"), "DRYRUN match loop_cmd=[/loop] chat_id=[]\n"},
      {"goal", prompt(telegram("-100", "  !goal ship v2\n by friday ")),
       "DRYRUN match goal_cmd=[/goal ship v2 by friday] chat_id=[-100]\n"},
      // Not a match: the prompt goes on to Claude Code.
      {"goal", prompt("!goals are nice"), ""},
      {"goal", prompt("please !goal x"), ""},
      {"goal", "not json", ""},
  };
  // One home serves all the cases: there is no access.json until the loop is over, so bare prompts
  // report an empty chat_id, and the hook logs grow from case to case.
  ScriptEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The name of the dry-run variable follows from the hook: "effort" runs
    // telegram-effort-hook.sh with CL_EFFORT_HOOK_DRYRUN set.
    std::string upper = c.hook;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    auto r = env.run(std::string("telegram-") + c.hook + "-hook.sh", {}, c.input,
                     {{"CL_" + upper + "_HOOK_DRYRUN", "1"}});
    // The exit code is 0 for matches, rejects and misses alike, even for input that is not JSON;
    // the cases differ only in what is printed.
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.want);
  }
  // Without a chat id in the prompt, the first allowed sender is told.
  env.home.write(".claude/channels/telegram/access.json", R"({"allowFrom":["777"]})");
  auto r = env.run("telegram-goal-hook.sh", {}, prompt("!goal x"), {{"CL_GOAL_HOOK_DRYRUN", "1"}});
  EXPECT_EQ(r.out, "DRYRUN match goal_cmd=[/goal x] chat_id=[777]\n");
  // The log has collected the whole test: the miss comes from the case "please !goal x" in the
  // loop, the match from the call just above.
  const std::string log = env.home.read(".claude/channels/telegram/goal-hook.log");
  EXPECT_NE(log.find("| miss (contains !goal but did not match) ===\nplease !goal x\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| match: goal_cmd=[/goal x] chat_id=777 ===\n"), std::string::npos) << log;
}

TEST(ClaudeCodeHooks, GoalIsTypedIntoTheSessionAndTheChatIsTold) {
  ScriptEnv env;
  FakeAPI tg;
  // Set in opts, so the hook and whatever it starts send to the fake server.
  env.opts.env["VANDU_TELEGRAM_API_BASE"] = tg.url();
  // The token becomes part of the request path, hence /bot5:tok/ in the routes below.
  env.home.write(".claude/channels/telegram/.env", "TELEGRAM_BOT_TOKEN=5:tok\n", 0600);
  tg.on("POST", "/bot5:tok/sendMessage", 200, json{{"ok", true}});
  // A session named cl in which cat stands in for Claude Code: keys typed into the pane show up on
  // its screen. No dry-run variable is set in this test, so the hook really types and sends.
  ASSERT_EQ(env.tmux({"new-session", "-d", "-s", "cl", "-x", "200", "cat"}).exitCode, 0);

  auto r = env.run("telegram-goal-hook.sh", {}, prompt(telegram("42", "!goal ship it")));
  EXPECT_EQ(r.exitCode, 0) << r;
  // Compares parsed JSON, so key order and spacing in the hook's output do not matter. The
  // decision "block" keeps the prompt itself from going on to Claude Code.
  EXPECT_EQ(json::parse(r.out),
            (json{{"decision", "block"}, {"reason", "!goal intercepted — injecting the /goal command into the session"}}));
  // The message may arrive after the hook has returned, so the test waits for it; only then is
  // there a request for last() to give back.
  ASSERT_TRUE(tg.waitFor("POST", "/bot5:tok/sendMessage", 1, std::chrono::seconds(15)));
  // The keys reach the pane through the tmux server and the terminal: wait for them to show.
  std::string screen;
  // The lambda stores each capture in screen, so a failure prints what the pane showed last.
  EXPECT_TRUE(bench::pollUntil(
      [&] { return (screen = env.tmux({"capture-pane", "-t", "cl", "-p"}).out).find("/goal ship it") != std::string::npos; },
      std::chrono::seconds(10)))
      << screen;
  const auto req = tg.last("POST", "/bot5:tok/sendMessage");
  EXPECT_NE(req.body.find("chat_id=42"), std::string::npos) << req.body;
  // The body is form-encoded: a blank is sent as +, a colon as %3A and a slash as %2F.
  EXPECT_NE(req.body.find("text=%F0%9F%8E%AF+Injected+into+the+session%3A+%2Fgoal+ship+it"),
            std::string::npos)
      << req.body;
}

TEST(ClaudeCodeHooks, ClearStartsClClearWithTheChat) {
  ScriptEnv env;
  env.home.write(".local/bin/cl-clear", "#!/bin/sh\necho \"$#:$*\" >> \"$HOME/cl-clear.calls\"\n", 0755);
  struct Case {
    std::string prompt;
    bool blocks;
    const char* calls;
  };
  // Blanks around the command and between ! and clear are accepted; the same word within a
  // sentence is not. The field calls is the whole record expected, and an empty one means cl-clear
  // was not started.
  const Case cases[] = {
      {telegram("42", "  !clear  "), true, "1:42\n"},
      {" ! clear\n", true, "0:\n"},
      {"please !clear the cache", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    ::unlink(env.home.path("cl-clear.calls").c_str());
    auto r = env.run("telegram-clear-hook.sh", {}, prompt(c.prompt));
    EXPECT_EQ(r.exitCode, 0);
    // A prompt that is not blocked leaves standard output empty, which lets it go on unchanged.
    EXPECT_EQ(r.out.empty(), !c.blocks) << r;
    if (c.blocks) {
      EXPECT_EQ(json::parse(r.out)["reason"], "!clear triggered — restarting session");
    }
    // The hook starts cl-clear in the background: wait for its whole record, a line ending in its
    // line break (the shell makes the file before it writes the line into it).
    std::string calls;
    const auto recorded = [&] {
      calls = env.home.exists("cl-clear.calls") ? env.home.read("cl-clear.calls") : std::string();
      return !calls.empty() && calls.back() == '\n';
    };
    // The result of the poll is not checked: calls keeps the last content read, and the comparison
    // below reports a record that never came. A case without a call looks once instead of waiting
    // out the limit.
    if (*c.calls) {
      bench::pollUntil(recorded, std::chrono::seconds(5));
    } else {
      recorded();
    }
    EXPECT_EQ(calls, c.calls);
  }
  const std::string log = env.home.read(".claude/channels/telegram/clear-hook.log");
  EXPECT_NE(log.find("| match: telegram !clear (chat_id=42) ==="), std::string::npos) << log;
  EXPECT_NE(log.find("| match: bare !clear ==="), std::string::npos) << log;
}

TEST(ClaudeCodeHooks, InstallHooksSweepsAndAddsOnce) {
  ScriptEnv env;
  const std::string dir = env.home.path(".local/share/vandu-claude-code/hooks");
  std::vector<std::string> hooks;
  // The order matters below: the installer reports and appends the hooks in the order given, and
  // hooks[1] is the goal hook.
  for (const char* w : {"clear", "goal", "loop", "effort", "model"}) {
    hooks.push_back(dir + "/telegram-" + w + "-hook.sh");
    writeFile(hooks.back(), "#!/bin/sh\n", 0755);
  }
  // An older copy of the goal hook elsewhere, a hook whose script is gone, and an unrelated hook.
  writeFile(env.home.path("old/telegram-goal-hook.sh"), "#!/bin/sh\n", 0755);
  // The first group holds the old goal hook and the missing script, the second only "echo hi". The
  // sweep empties the first group, which then has to disappear as a whole.
  env.home.write(".claude/settings.json", json{{"model", "opus"},
                                               {"hooks",
                                                {{"UserPromptSubmit",
                                                  {{{"hooks",
                                                     {{{"type", "command"}, {"command", env.home.path("old/telegram-goal-hook.sh")}},
                                                      {{"type", "command"}, {"command", "/gone/hook.sh"}}}}},
                                                   {{"hooks", {{{"type", "command"}, {"command", "echo hi"}}}}}}}}}}
                                              .dump());
  auto r = env.run("install-hooks.py", hooks);
  EXPECT_EQ(r.exitCode, 0) << r;
  // The missing one is /gone/hook.sh. The duplicate is the old goal hook, recognised although it
  // lies in another folder.
  EXPECT_EQ(r.out, "added: !clear, !goal, !loop, !effort, !model | removed missing: 1 | removed dup: 1\n");
  json s = json::parse(env.home.read(".claude/settings.json"));
  EXPECT_EQ(s["model"], "opus");
  const auto& entries = s["hooks"]["UserPromptSubmit"];
  // One unrelated group and five new ones. The check is fatal because the lines below index into
  // the list.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0]["hooks"][0]["command"], "echo hi");
  // Index 0 is the unrelated hook and index 1 !clear, so !goal is at index 2.
  EXPECT_EQ(entries[2]["hooks"][0]["command"], hooks[1]);

  // A second run with the same paths must neither add entries nor change the settings.
  r = env.run("install-hooks.py", hooks);
  EXPECT_EQ(r.out, "added: (nothing new)\n");
  EXPECT_EQ(json::parse(env.home.read(".claude/settings.json")), s);

  r = env.run("install-hooks.py");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "usage: install-hooks.py <hook-path> [<hook-path> ...]\n");
}

// ---- Watchdog ----------------------------------------------------------------------------------------

struct WatchdogEnv : ScriptEnv {
  WatchdogEnv() {
    // The session runs a stand-in for Claude Code.
    opts.env["CL_COMMAND"] = "sleep 600";
    // The fake records its calls and keeps the watchdog from reaching the real systemd user
    // manager.
    bin.add("systemctl");
    // No plugin servers in this test's world: the machine-wide pgrep would see (and the watchdog
    // would end) the stand-ins of tests running beside this one.
    bin.add("pgrep", {.exitCode = 1});
    // The watchdog runs from the home's .local/bin, the place its unit names in ExecStart, with
    // cl-lib.sh beside it.
    for (const char* name : {"cl-lib.sh", "cl-watchdog"}) {
      writeFile(home.path(std::string(".local/bin/") + name), readFile(script(name)), 0755);
    }
  }
  RunResult watchdog() { return runProgram(home.path(".local/bin/cl-watchdog"), {}, opts); }
  // A log that does not exist yet reads as empty, so tests can use it before the first line is
  // written.
  std::string log() {
    return home.exists(".local/share/vandu-claude-code/watchdog.log")
               ? home.read(".local/share/vandu-claude-code/watchdog.log")
               : "";
  }
};

TEST(ClaudeCodeWatchdog, RelaunchesAndHealsItsUnitOnce) {
  WatchdogEnv env;
  // The unit lacks KillMode=process. With the default, systemd ends all processes left in the
  // unit's control group once the oneshot is done, and a tmux server started by the watchdog would
  // be among them.
  env.home.write(".config/systemd/user/cl-watchdog.service",
                 "[Unit]\nDescription=x\n\n[Service]\nType=oneshot\nExecStart=%h/.local/bin/cl-watchdog\n");
  auto r = env.watchdog();
  EXPECT_EQ(r.exitCode, 0) << r;
  // The line goes in directly below [Service]; everything else stays as it was.
  EXPECT_EQ(env.home.read(".config/systemd/user/cl-watchdog.service"),
            "[Unit]\nDescription=x\n\n[Service]\nKillMode=process\nType=oneshot\nExecStart=%h/.local/bin/cl-watchdog\n");
  EXPECT_EQ(env.bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"}}));
  EXPECT_EQ(env.tmux({"has-session", "-t", "cl"}).exitCode, 0);
  // The leading \S+ stands for the time of each line. regex_match has to cover the whole log, so
  // one extra line fails the test.
  std::regex lines(
      R"(^\S+ \| self-healed cl-watchdog.service: inserted KillMode=process \(stale unit\)
\S+ \| session 'cl' missing — relaunching
\S+ \| session 'cl' relaunched OK
$)");
  EXPECT_TRUE(std::regex_match(env.log(), lines)) << env.log();

  // Healthy now: nothing logged, the unit left alone.
  const std::string before = env.log();
  r = env.watchdog();
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(env.log(), before);
  // The count is still the one daemon-reload of the first run.
  EXPECT_EQ(env.bin.calls("systemctl").size(), 1u);
}

TEST(ClaudeCodeWatchdog, DeadPluginRestartsAtMostOnceIn600Seconds) {
  WatchdogEnv env;
  // The token file and the long-running pane are what this test adds to the one above, where the
  // same empty pgrep result led to no restart.
  env.home.write(".claude/channels/telegram/.env", "TELEGRAM_BOT_TOKEN=5:tok\n", 0600);
  env.bin.add("ps", {.out = "   500\n"});  // the pane process has run long enough
  ASSERT_EQ(env.tmux({"new-session", "-d", "-s", "cl", "sleep 600"}).exitCode, 0);
  // Kept to compare after the run: a restarted session has another process in its pane.
  const std::string firstPane = env.tmux({"list-panes", "-t", "cl", "-F", "#{pane_pid}"}).out;

  auto r = env.watchdog();
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(env.log().find("session 'cl' has no live plugin MCP server (bot silent) — restarting"), std::string::npos)
      << env.log();
  EXPECT_NE(env.log().find("session 'cl' restarted to revive plugin MCP server"), std::string::npos) << env.log();
  EXPECT_NE(env.tmux({"list-panes", "-t", "cl", "-F", "#{pane_pid}"}).out, firstPane);
  // The stamp holds Unix seconds; 60 seconds of tolerance cover a slow run.
  const long stamp = std::stol(env.home.read(".local/share/vandu-claude-code/plugin-restart.stamp"));
  EXPECT_LE(std::abs(stamp - static_cast<long>(std::time(nullptr))), 60);

  // Detected again within 600 seconds (a restart 100 seconds ago): only the rate-limited line.
  env.home.write(".local/share/vandu-claude-code/plugin-restart.stamp",
                 std::to_string(static_cast<long>(std::time(nullptr)) - 100) + "\n");
  r = env.watchdog();
  std::smatch m;
  // The match results hold iterators into the searched string, so the log needs a variable that
  // lives as long as m.
  const std::string log = env.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(plugin MCP server still dead — rate-limited, retry in (\d+)s)")))
      << log;
  // 600 - 100 = 500 seconds remain, less the time passed since the stamp was written. The lower
  // bound allows 20 seconds for that.
  EXPECT_GE(std::stoi(m[1]), 480);
  EXPECT_LE(std::stoi(m[1]), 500);
}

TEST(ClaudeCodeWatchdog, LogIsCutPast204800Bytes) {
  WatchdogEnv env;
  // 204790 characters and a line break make 204791 bytes, 9 below the limit, so the lines logged
  // about the relaunch push the file over it.
  env.home.write(".local/share/vandu-claude-code/watchdog.log", std::string(204790, 'x') + "\n");
  env.watchdog();
  const std::string log = env.log();
  // About half of 204800 bytes remains, with the newest lines at the end. The x's are one single
  // line, so the cut goes by bytes and may fall inside a line.
  EXPECT_GT(log.size(), 102400u);
  EXPECT_LT(log.size(), 102400u + 200);
  EXPECT_NE(log.find("session 'cl' relaunched OK"), std::string::npos);
}

TEST(ClaudeCodeScripts, TranscribeUsage) {
  ScriptEnv env;
  // The steps follow the order of the script's own checks: an argument, then an existing file,
  // then the CLI. Each call gets one check further than the last.
  auto r = env.run("transcribe");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "usage: transcribe FILE\n");
  r = env.run("transcribe", {"/nope.ogg"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "transcribe: not a file: /nope.ogg\n");
  env.home.write("a.ogg", "x");
  r = env.run("transcribe", {env.home.path("a.ogg")});
  EXPECT_EQ(r.err, "transcribe: vandu CLI not found (expected ~/.local/bin/vandu)\n");
  env.home.write(".local/bin/vandu", "#!/bin/sh\necho \"stt:$*\"\n", 0755);
  r = env.run("transcribe", {env.home.path("a.ogg")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "stt:stt " + env.home.path("a.ogg") + "\n");
}

}  // namespace
}  // namespace vandu::claude_code
