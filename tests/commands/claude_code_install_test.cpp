// `vandu claude-code install` and `status` run as the built executable with fake npm, sudo,
// systemctl and claude: the step table on a fresh and on a set-up machine, the files it lays
// down, and the status lines and keys.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Runs the built program in a bench home where the outside tools are scripts that record their
// calls, then checks the printed text, those calls and the files left behind. The install tests
// share `InstallBench`, which prepares the home before the first run; a second run on the same
// bench sees what the first one installed. The status test does without it and writes the files it
// needs by hand, so each reported value can be traced to one input.
const std::string kSkill = std::string(VANDU_SOURCE_DIR) + "/src/embedded/files/skills/vandu-claude-code";

// A stand-in for Claude Code's command line: `plugin list` lists the plugins installed so far.
const char* kFakeClaude = R"(#!/usr/bin/env bash
state="$HOME/.fake-claude-plugins"
echo "$*" >> "$HOME/.fake-claude-calls"
case "$1 $2" in
  "plugin list") cat "$state" 2>/dev/null ;;
  "plugin install") echo "$5" >> "$state" ;;
esac
exit 0
)";

// `sd` is built from `cli.bin()`, so `cli` must stay declared first: members are initialised in
// declaration order. The fake `claude` does not exist at the start; it appears when the fake npm
// runs, which is how a fresh machine differs from a set-up one.
struct InstallBench {
  CliRunner cli;
  FakeSystemd sd{cli.bin()};
  InstallBench() {
    // Becomes the user name in the `enable-linger` call that the first test expects.
    cli.options().env["USER"] = "ann";
    cli.bin().add("sudo");
    // npm installs the fake claude where the real one would land.
    cli.bin().addScript("npm", std::string("mkdir -p \"$HOME/.npm-global/bin\"\ncat > \"$HOME/.npm-global/bin/claude\" <<'EOF'\n") +
                                   kFakeClaude + "EOF\nchmod 755 \"$HOME/.npm-global/bin/claude\"\n");
    cli.home().write(".bun/bin/bun", "#!/bin/sh\n", 0755);  // no internet: bun is there already
    // `symlink` does not create parent folders, so this comes first. The link leads to the source
    // tree's skill folder, the same one the tests compare the installed files with.
    makeDirs(cli.home().path(".openclaw/skills"));
    ::symlink(kSkill.c_str(), cli.home().path(".openclaw/skills/vandu-claude-code").c_str());
  }
};

TEST(ClaudeCodeInstall, FreshThenSetUpMachine) {
  InstallBench b;
  const std::string home = b.cli.home().path();
  auto r = b.cli.run({"claude-code", "install"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The plus mark stands for a step that changed something and the tick for one already in order,
  // except that `hooks` shows a tick even while it adds five commands.
  EXPECT_EQ(r.out,
            "✚ claude-install     installed " + home + "/.npm-global/bin/claude\n"
            "✓ deps-unzip         unzip present\n"
            "✓ deps-bun           bun present\n"
            "✚ bundle-copy        scripts + units + CLAUDE.md staged\n"
            "✓ hooks              added: !clear, !goal, !loop, !effort, !model\n"
            "✚ watchdog           timer enabled + active + linger on\n"
            "✚ telegram-plugin    installed telegram@claude-plugins-official\n"
            "✚ channel-config     enabled telegram plugin in settings.json\n"
            "\n"
            "Next:                vandu claude-code start-session\n");
  EXPECT_EQ(b.cli.bin().calls("npm"), (std::vector<std::vector<std::string>>{{"install", "-g", "@anthropic-ai/claude-code"}}));
  // `-n` keeps sudo from prompting, so a missing password ends in an error instead of a hanging
  // install.
  EXPECT_EQ(b.cli.bin().calls("sudo"), (std::vector<std::vector<std::string>>{{"-n", "loginctl", "enable-linger", "ann"}}));
  // The order matters: the plugin list is read first, and only because it is empty do the
  // marketplace and then the plugin get added. The fake appends the plugin's name to its list,
  // which is what makes the second run report it as already installed.
  EXPECT_EQ(b.cli.home().read(".fake-claude-calls"),
            "plugin list\nplugin marketplace add anthropics/claude-plugins-official\n"
            "plugin install -s user telegram@claude-plugins-official\n");
  for (const char* f : {".local/bin/cl", ".local/bin/cl-lib.sh", ".local/bin/cl-clear", ".local/bin/cl-watchdog",
                        ".local/bin/transcribe", ".local/share/vandu-claude-code/hooks/install-hooks.py",
                        ".local/share/vandu-claude-code/hooks/telegram-model-hook.sh",
                        // read in by the prompt hooks from their own folder
                        ".local/share/vandu-claude-code/hooks/cl-lib.sh"}) {
    EXPECT_EQ(fileMode(b.cli.home().path(f)), 0755u) << f;
  }
  // The unit file is data for systemd, so unlike the scripts above it is not executable.
  EXPECT_EQ(fileMode(b.cli.home().path(".config/systemd/user/cl-watchdog.timer")), 0644u);
  EXPECT_EQ(b.cli.home().read(".claude/CLAUDE.md"), readFile(kSkill + "/files/CLAUDE.md"));
  json settings = json::parse(b.cli.home().read(".claude/settings.json"));
  // One entry for each of the five commands named in the `hooks` line.
  EXPECT_EQ(settings["hooks"]["UserPromptSubmit"].size(), 5u);
  EXPECT_EQ(settings["enabledPlugins"]["telegram@claude-plugins-official"], true);

  // Again, as JSON: nothing left to install.
  r = b.cli.run({"cc", "install", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json j = r.json();
  EXPECT_EQ(j["status"], "installed");
  EXPECT_EQ(j["next"], "Start the session with: vandu claude-code start-session");
  std::vector<std::string> got;
  // Folds each step into `step=status:message`, so a single comparison covers the order, the
  // status and the text of the whole table.
  for (const auto& s : j["steps"]) got.push_back(s["step"].get<std::string>() + "=" + s["status"].get<std::string>() + ":" + s["message"].get<std::string>());
  // `bundle-copy` and `watchdog` report `fixed` again, because they do their work on every run;
  // the other steps find their result in place and report `ok`.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude-install=ok:" + home + "/.npm-global/bin/claude", "deps-unzip=ok:unzip present",
                     "deps-bun=ok:bun present", "bundle-copy=fixed:scripts + units + CLAUDE.md staged",
                     "hooks=ok:added: (nothing new)", "watchdog=fixed:timer enabled + active + linger on",
                     "telegram-plugin=ok:already installed", "channel-config=ok:plugin enabled, no legacy wiring"}));
  // The log covers both runs, so one call means the second run did not install again.
  EXPECT_EQ(b.cli.bin().calls("npm").size(), 1u);
}

TEST(ClaudeCodeInstall, ReplacesALinkAndKeepsADifferentClaudeMD) {
  InstallBench b;
  // If the installer wrote through the link made below, this file would receive the script; its
  // text is checked again at the end.
  b.cli.home().write("elsewhere/cl", "not to be touched", 0644);
  makeDirs(b.cli.home().path(".local/bin"));
  ::symlink(b.cli.home().path("elsewhere/cl").c_str(), b.cli.home().path(".local/bin/cl").c_str());
  b.cli.home().write(".claude/CLAUDE.md", "my own instructions\n");
  b.sd.setActive("cl-watchdog.timer", {"inactive"});
  // The enable command succeeds while the timer stays inactive, which leads to the "not active
  // yet" wording rather than a failed install.
  b.sd.systemctl().on("--user enable --now cl-watchdog.timer", {});  // enabled, but it does not start
  // Replaces the sudo set up by the bench. The refused linger call must not stop the install, so
  // the exit code below is still 0.
  b.cli.bin().add("sudo", {.err = "sudo: a password is required\n", .exitCode = 1});
  auto r = b.cli.run({"claude-code", "install"}, [](RunOptions& o) { o.sandbox = true; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("! ~/.claude/CLAUDE.md exists and differs — bundled version staged at "
                               "/tmp/vandu-claude-code-CLAUDE.md.new\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ watchdog           timer enabled but not active yet — starts on next boot "
                               "(linger best-effort)\n"));
  // `lstat` looks at the link itself; `stat` would follow it and never report one. Should the call
  // fail, the zeroed struct also reads as "not a link", so the mode and content checks that follow
  // are what prove the file is there.
  EXPECT_FALSE(S_ISLNK([&] {
    struct stat st{};
    ::lstat(b.cli.home().path(".local/bin/cl").c_str(), &st);
    return st.st_mode;
  }()));
  EXPECT_EQ(fileMode(b.cli.home().path(".local/bin/cl")), 0755u);
  EXPECT_EQ(b.cli.home().read(".local/bin/cl"), readFile(kSkill + "/files/cl"));
  EXPECT_EQ(b.cli.home().read("elsewhere/cl"), "not to be touched");
  // A differing file of the user's wins: it keeps its text, and the bundled version is only staged
  // beside it under `/tmp`.
  EXPECT_EQ(b.cli.home().read(".claude/CLAUDE.md"), "my own instructions\n");
}

TEST(ClaudeCodeInstall, MissingSkillFolder) {
  InstallBench b;
  const std::string home = b.cli.home().path();
  // Creates `x` without a `files` folder, so the error concerns the subfolder and not the path
  // that was passed.
  b.cli.home().write("x/README", "no files folder");
  // No shell expands the `~` here; the full home path in the error shows that the program does it.
  // Even with `--json` the failure is plain text on stderr, and stdout stays empty.
  auto r = b.cli.run({"claude-code", "install", "--json", "--skill-dir", "~/x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "skill files not found at " + home + "/x/files (pass --skill-dir): stat " + home +
                       "/x/files: no such file or directory\n");
}

// ---- status -----------------------------------------------------------------------------------------

TEST(ClaudeCodeStatus, LinesAndKeys) {
  CliRunner cli;
  FakeSystemd sd(cli.bin());
  FakeAPI tg;
  cli.options().env["VANDU_TELEGRAM_API_BASE"] = tg.url();
  makeDirs(cli.home().path("tmux"), 0700);
  // Gives tmux its own socket folder, so a `cl` session on the developer's machine cannot turn the
  // expected "no" into a "yes".
  cli.options().env["TMUX_TMPDIR"] = cli.home().path("tmux");
  // The token is part of the path, so this answer is found only if `1:cl` was read from the
  // channel's `.env` below.
  tg.on("GET", "/bot1:cl/getMe", 200, json{{"ok", true}, {"result", {{"username", "cl_bot"}}}});
  cli.home().write(".claude/channels/telegram/.env", "TELEGRAM_BOT_TOKEN=1:cl\n", 0600);
  // The id is a number here but is reported as the string `"123"`.
  cli.home().write(".claude/channels/telegram/access.json", R"({"allowFrom":[123]})");
  cli.home().write(".claude/.credentials.json", "{}");
  // Differs from the bundled script, so it counts as drifted. The other launcher scripts are not
  // written at all, and the status does not list them.
  cli.home().write(".local/bin/cl", "drifted");
  // The three token counts are added up: 641 + 20000 + 5000 = 25641. Of 200000 that is 12.8
  // percent, cut down to 12.
  cli.home().write(".claude/projects/p/s.jsonl",
                   R"({"message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":641,"cache_read_input_tokens":20000,"cache_creation_input_tokens":5000}}})"
                   "\n");
  sd.setActive("cl-watchdog.timer", {"active"});

  auto r = cli.run({"claude-code", "status"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("cl session:          no\n"));
  EXPECT_THAT(r.out, HasSubstr("Logged in:           yes\nWatchdog timer:      yes\n"
                               "Launcher scripts:    DRIFTED: cl — run 'vandu claude-code reset-session' to restore them\n"
                               "Paired user:         123\n"
                               "Bot token:           valid (@cl_bot)\n"
                               "Context window:      25,641 / 200,000 tokens (12%) — claude-sonnet-4-5\n"));

  r = cli.run({"claude-code", "status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json j = r.json();
  EXPECT_EQ(j["session"], false);
  EXPECT_EQ(j["logged_in"], true);
  EXPECT_EQ(j["watchdog_active"], true);
  EXPECT_EQ(j["paired_user"], "123");
  EXPECT_EQ(j["bot_token_valid"], true);
  EXPECT_EQ(j["bot_username"], "cl_bot");
  EXPECT_EQ(j["gateway_token_collision"], false);
  EXPECT_EQ(j["drifted_scripts"], json::array({"cl"}));
  EXPECT_EQ(j["context_tokens"], 25641);
  EXPECT_EQ(j["context_limit"], 200000);
  EXPECT_EQ(j["context_pct"], 12);
  EXPECT_EQ(j["context_model"], "claude-sonnet-4-5");
  // Twelve keys are checked by name above; the count makes an added or dropped key show up here.
  EXPECT_EQ(j.size(), 13u);

  // The gateway's own token: the collision line; no transcript usage: no context keys.
  cli.home().write(".openclaw/.env", "TELEGRAM_BOT_TOKEN=1:cl\n");
  cli.home().write(".claude/projects/p/s.jsonl", "{}\n");
  r = cli.run({"claude-code", "status"});
  // The collision replaces the "valid" line, although Telegram's fake answer for this token has
  // not changed.
  EXPECT_THAT(r.out, HasSubstr("Bot token:           COLLIDES with gateway bot — run 'vandu claude-code set-token' "
                               "with a separate bot\n"
                               "Context window:      n/a (no session activity yet)\n"));
  j = cli.run({"claude-code", "status", "--json"}).json();
  EXPECT_EQ(j["gateway_token_collision"], true);
  // Without usage the key is left out altogether, not set to null or zero, so readers of the JSON
  // must test for its presence.
  EXPECT_FALSE(j.contains("context_tokens"));
}

}  // namespace
}  // namespace vandu::bench
