// The `claude-code` command tree and `claude-code install`: Claude Code, unzip and bun, the
// skill's scripts, hooks and watchdog, lingering, the Telegram plugin and its configuration, each
// reported as one step line (or one JSON object with --json).
#include "commands/claude_code/claude_code.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "claude_code/claude_code.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Puts the separator before each element but the first, so there is none at either end: {"a", "b"}
// with "; " gives "a; b", one element comes back unchanged and an empty list gives "".
std::string joinWith(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

namespace {

using Runner = std::function<void(const RunContext&, const cli::Args&)>;

// A subcommand with its own --json flag; the action builds the run from the process state.
cli::CommandPtr ccCommand(cli::CommandSpec spec, Runner runner, std::shared_ptr<bool> json = nullptr) {
  // The flag and the run closure share this bool, which keeps the flag's target alive once this
  // function has returned.
  if (!json) json = std::make_shared<bool>(false);
  // Replaces any run function already in the spec. Subcommands pass their action as `runner`, so
  // that each one gets the same preparation first.
  spec.run = [json, runner](cli::Command&, const cli::Args& args) {
    RunContext ctx = runContext();
    // Must come before the action, since the actions get a const context and install reads
    // `ctx.home` directly instead of asking for it. The --json value is likewise copied in here,
    // because it is known only after parsing.
    ctx.requireHome();
    ctx.json = *json;
    runner(ctx, args);
  };
  auto cmd = cli::Command::make(std::move(spec));
  cmd->flags().boolVar(json.get(), "json", "", false, "Output result as JSON");
  return cmd;
}

// Builds `claude-code install`. The folder given with --skill-dir sits in a shared string that the
// flag fills and the action reads later.
cli::CommandPtr newClaudeCodeInstallCmd() {
  auto skillDir = std::make_shared<std::string>();
  auto cmd = ccCommand(
      {.use = "install",
       .short_ = "Install Claude Code + deps, drop scripts, enable watchdog (no session start)",
       .long_ = "Install and wire Claude Code on this machine:\n"
                "  - install the claude executable with npm when it is missing\n"
                "  - ensure unzip and bun (the Telegram plugin's bun server needs them)\n"
                "  - drop the scripts cl, cl-clear, cl-watchdog and transcribe into ~/.local/bin\n"
                "  - register the !clear, !goal, !loop, !effort and !model prompt hooks\n"
                "  - enable the cl-watchdog timer and lingering\n"
                "  - add the Claude Code marketplace and the Telegram plugin\n\n"
                "Idempotent. Does not start the tmux session: run \"vandu claude-code start-session\" next.",
       .args = cli::NoArgs()},
      [skillDir](const RunContext& ctx, const cli::Args&) { runClaudeCodeInstall(ctx, *skillDir); });
  // The "~" in the default is not expanded by a shell; runClaudeCodeInstall expands it against the
  // run's home folder, and does the same for a value given by the user.
  cmd->flags().stringVar(skillDir.get(), "skill-dir", "", "~/.openclaw/skills/vandu-claude-code",
                         "Directory of the vandu-claude-code skill (contains files/)");
  return cmd;
}

}  // namespace

// Assembles the command group. Each subcommand goes through ccCommand, so all of them accept
// --json and have the home folder checked before their action; the lambdas do no more than pass
// arguments on.
cli::CommandPtr newClaudeCodeCmd() {
  auto group = cli::Command::make({
      .use = "claude-code",
      .short_ = "Bootstrap Anthropic Claude Code on this VM (allowlisted)",
      .long_ = "Install and wire Anthropic's Claude Code on the machine this runs on. Everything runs\n"
               "locally (no vandu API, no approval) and performs the privileged steps (sudo, cp, chmod,\n"
               "systemctl, tmux) that the agent's exec allow-list would block if it ran them itself.\n\n"
               "Typical flow, driven by the agent over chat:\n"
               "  vandu claude-code install              # plumbing only\n"
               "  vandu claude-code start-session        # launch the session, print the sign-in URL\n"
               "  vandu claude-code submit-oauth <code>  # finish the sign-in\n"
               "  vandu claude-code set-token <token>    # the user's separate Telegram bot\n"
               "  vandu claude-code pair <code>          # pair the user's Telegram account\n"
               "  vandu claude-code status               # health check\n"
               "  vandu claude-code reset-session        # restart a wedged session (the login persists)",
      .aliases = {"cc"},
  });
  group->addCommand(newClaudeCodeInstallCmd());
  group->addCommand(ccCommand(
      {.use = "start-session",
       .short_ = "Start the cl tmux session and surface the OAuth URL if login is needed",
       .long_ = "Launch the cl tmux session (a no-op when it already runs) and, when a sign-in is required,\n"
                "capture and print the sign-in URL. Run after install; kept separate so the session can be\n"
                "started again without reinstalling. Restart a running session with reset-session.",
       .args = cli::NoArgs()},
      [](const RunContext& ctx, const cli::Args&) { runClaudeCodeStartSession(ctx); }));
  group->addCommand(ccCommand(
      {.use = "reset-session",
       .short_ = "Restart the cl tmux session (kill + relaunch), preserving login",
       .long_ = "End and relaunch the cl session, which comes back signed in. The same restart as the !clear\n"
                "hook: for a wedged session or to pick up a new configuration.",
       .args = cli::NoArgs()},
      [](const RunContext& ctx, const cli::Args&) { runClaudeCodeResetSession(ctx); }));
  group->addCommand(ccCommand(
      {.use = "stop-session",
       .short_ = "Stop the cl session and the watchdog so it stays down",
       .long_ = "End the cl session and stop the watchdog timer so the session is not relaunched within a\n"
                "minute. The sign-in stays in ~/.claude/.credentials.json; start-session brings the session\n"
                "back and enables the watchdog again.",
       .args = cli::NoArgs()},
      [](const RunContext& ctx, const cli::Args&) { runClaudeCodeStopSession(ctx); }));
  // ExactArgs(1) is what makes the unchecked `args[0]` valid here and in set-token; loosening the
  // argument rule would need a check in the lambda.
  group->addCommand(ccCommand(
      {.use = "submit-oauth <code>",
       .short_ = "Paste the OAuth code into the cl session and finish login",
       .args = cli::ExactArgs(1)},
      [](const RunContext& ctx, const cli::Args& args) { runClaudeCodeSubmitOAuth(ctx, args[0]); }));
  group->addCommand(ccCommand(
      {.use = "set-token <bot-token>",
       .short_ = "Set the cl session's Telegram bot token (separate from the gateway bot) and restart",
       .long_ = "Check the token with Telegram's getMe, write it to ~/.claude/channels/telegram/.env (mode 600)\n"
                "and restart the session so the plugin's bun server picks it up.\n\n"
                "This is a SEPARATE bot from the OpenClaw gateway's \"vandu\" Telegram channel: create it with\n"
                "@BotFather's /newbot.",
       .args = cli::ExactArgs(1)},
      [](const RunContext& ctx, const cli::Args& args) { runClaudeCodeSetToken(ctx, args[0]); }));
  group->addCommand(ccCommand(
      {.use = "pair [code]",
       .short_ = "Pair the user's Telegram account (auto-detects a pending code if omitted)",
       .args = cli::MaximumNArgs(1)},
      [](const RunContext& ctx, const cli::Args& args) {
        // An omitted code is passed on as an empty string, so "" and no argument mean the same to
        // runClaudeCodePair.
        runClaudeCodePair(ctx, args.empty() ? "" : args[0]);
      }));
  group->addCommand(ccCommand({.use = "status",
                               .short_ = "Health check: session, bun MCP server, login, pairing",
                               .args = cli::NoArgs()},
                              [](const RunContext& ctx, const cli::Args&) { runClaudeCodeStatus(ctx); }));
  group->addCommand(ccCommand(
      {.use = "doctor",
       .short_ = "Ensure + verify the Telegram channel is correctly hosted by Claude (self-heals, then proves it)",
       .long_ = "Make the Telegram channel deterministically correct, then verify it end to end: ensure the\n"
                "Telegram plugin is enabled in settings.json (the flag that makes Claude Code spawn the bot\n"
                "server), remove any legacy standalone telegram-channel.service, repair the allow-list schema\n"
                "of access.json (objects to text ids), then check the real signal: that the bot's\n"
                "`bun server.ts` is a child of the session's Claude Code process, so messages can be\n"
                "delivered, not merely that such a process exists. Restarts the session only when a fix was\n"
                "applied; idempotent.",
       .args = cli::NoArgs()},
      [](const RunContext& ctx, const cli::Args&) { runClaudeCodeDoctor(ctx); }));
  return group;
}

// ---- install ------------------------------------------------------------------------------------

namespace {

// The step printer of install: one line per step, or the collected steps as one JSON object.
class StepEmitter {
 public:
  StepEmitter(const base::IO& io, bool json) : io_(io), json_(json) {}

  // Records the step in both modes, then prints it at once in text mode. The known statuses are
  // "fixed", "error" and "skipped"; anything else, "ok" included, gets the green tick, so a
  // misspelt status would look like success.
  void emit(const std::string& step, const std::string& status, const std::string& message) {
    steps_.push_back({{"step", step}, {"status", status}, {"message", message}});
    if (json_) return;
    std::string mark;
    if (status == "fixed") mark = mark_("✚", output::Cyan);
    else if (status == "error") mark = mark_("✗", output::Red);
    else if (status == "skipped") mark = mark_("•", output::Yellow);
    else mark = mark_("✓", output::Green);
    // Padding to 18 lines the messages up: "telegram-plugin", the longest step name used below,
    // has 15 characters and gets three blanks more. A longer name than 18 would need a wider
    // column.
    io_.out() << mark << ' ' << base::padRight(step, 18) << ' ' << message << '\n';
    // Flushed per step because the next one may spend minutes in npm or a download, and the
    // finished step should be visible meanwhile.
    io_.out().flush();
  }

  // Prints the collected steps inside `extra`, taken by value so the list can be added to it. In
  // JSON mode this is the emitter's only output, so it belongs after the last emit; in text mode
  // it does nothing.
  void finish(nlohmann::json extra) {
    if (!json_) return;
    extra["steps"] = steps_;
    output::PrintJSON(io_, extra);
  }

 private:
  // The global NoColor switch wins over the stream's own colour setting and returns the bare mark.
  std::string mark_(const char* mark, output::Style style) const {
    return output::NoColor ? std::string(mark) : style.render(mark, io_.color());
  }
  // Held by reference, so the IO object must outlive the emitter; in install it belongs to the
  // caller's context.
  const base::IO& io_;
  bool json_;
  nlohmann::json steps_ = nlohmann::json::array();
};

constexpr const char* kBunInstallURL = "https://bun.sh/install";

// Fetches bun's install script over checked HTTPS and runs it with bash.
base::ShellResult installBun() {
  // Failures of the download or of the run are not thrown but described in `r.output`, which lets
  // install report them as a step and carry on.
  base::ShellResult r;
  base::HttpResponse resp;
  try {
    resp = base::httpGet(kBunInstallURL, {.timeout = std::chrono::minutes(2), .followRedirects = true,
                                          .httpsOnly = true});
  } catch (const std::exception& e) {
    r.output = e.what();
    return r;
  }
  // Without this check the body of an error page, say from a 404, would be handed to bash as a
  // script.
  if (resp.status >= 400) {
    r.output = "GET " + std::string(kBunInstallURL) + ": HTTP " + std::to_string(resp.status);
    return r;
  }
  try {
    base::RunOptions opts;
    // The script reaches bash on standard input, so no temporary file is written. Combining the
    // streams keeps bash's error messages in the text that the step line quotes.
    opts.input = resp.body;
    opts.combineOutput = true;
    auto res = base::run({"bash"}, opts);
    r.ok = res.ok();
    r.output = res.out;
    // A script that fails silently would leave an empty message, so the exit status text stands in
    // for it.
    if (!r.ok && base::trimSpace(r.output).empty()) r.output = res.statusText();
  } catch (const std::exception& e) {
    r.output = e.what();
  }
  return r;
}

}  // namespace

// Runs the steps in dependency order. Missing skill files, a failed npm install and a failed file
// copy end the run with an exception; other failed steps are reported as "error" and the run goes
// on, so one run shows as many problems as possible. Steps look at the present state first where
// they can, which makes a repeated run cheap.
void runClaudeCodeInstall(const RunContext& ctx, const std::string& skillDir) {
  const std::string& home = ctx.home;
  const std::string filesDir = base::expandHome(skillDir, home) + "/files";
  struct stat st{};
  // Checked before anything is installed, so a wrong --skill-dir leaves the machine untouched.
  if (::stat(filesDir.c_str(), &st) != 0) {
    throw Error(fmt::format("skill files not found at {} (pass --skill-dir): stat {}: {}", filesDir, filesDir,
                            base::errnoText(errno)));
  }
  StepEmitter steps(ctx.io, ctx.json);

  // An empty result means that no executable was found, and only then does npm run.
  std::string claude = claude_code::resolveClaudeBin(home);
  if (!claude.empty()) {
    steps.emit("claude-install", "ok", claude);
  } else {
    auto r = base::runShell("npm install -g @anthropic-ai/claude-code");
    if (!r.ok) {
      std::string ex = claude_code::outputExcerpt(r.output);
      steps.emit("claude-install", "error", ex);
      // Fatal, unlike the dependency steps below, because the plugin commands further down run
      // this executable.
      throw Error("npm install claude failed: " + ex);
    }
    // The path is set rather than looked up again, so it relies on npm's global prefix being
    // ~/.npm-global.
    claude = home + "/.npm-global/bin/claude";
    steps.emit("claude-install", "fixed", "installed " + claude);
  }

  bool haveUnzip = true;
  // lookPath reports a missing program by throwing, which is turned into a plain flag here. This
  // step comes before bun because bun's install script needs unzip to unpack its download.
  try {
    base::lookPath("unzip");
  } catch (const std::exception&) {
    haveUnzip = false;
  }
  if (haveUnzip) {
    steps.emit("deps-unzip", "ok", "unzip present");
  } else if (auto r = base::runShell("sudo -n apt-get install -y unzip"); r.ok) {
    steps.emit("deps-unzip", "fixed", "installed unzip");
  } else {
    steps.emit("deps-unzip", "error", "unzip missing and sudo apt-get failed: " + claude_code::outputExcerpt(r.output));
  }

  // Looks at the fixed path where bun's installer puts it by default, not at PATH, so a bun
  // installed elsewhere counts as missing.
  if (::access((home + "/.bun/bin/bun").c_str(), F_OK) == 0) {
    steps.emit("deps-bun", "ok", "bun present");
  } else if (auto r = installBun(); r.ok) {
    steps.emit("deps-bun", "fixed", "installed bun");
  } else {
    steps.emit("deps-bun", "error", claude_code::outputExcerpt(r.output));
  }

  try {
    claude_code::dropBundledFiles(filesDir, home, [&io = ctx.io](const std::string& m) { output::Warn(io, m); });
  } catch (const std::exception& e) {
    steps.emit("bundle-copy", "error", e.what());
    // Rethrows the original exception after reporting it: the hook and timer steps below work with
    // files under the home folder and would otherwise run against missing or old ones.
    throw;
  }
  steps.emit("bundle-copy", "fixed", "scripts + units + CLAUDE.md staged");

  const std::string hooksDir = home + "/.local/share/vandu-claude-code/hooks";
  // Builds one command line: the installer script followed by the hook files as its arguments,
  // each path quoted so that a home folder with blanks stays one word.
  std::string hooksCmd = "python3 " + base::shellQuote(hooksDir + "/install-hooks.py");
  for (const std::string& name : claude_code::clHookFiles()) {
    // The installer is already the program being run, and cl-lib.sh is not to be registered as a
    // hook, so neither may appear among the arguments.
    if (name == "install-hooks.py" || name == "cl-lib.sh") continue;
    hooksCmd += " " + base::shellQuote(hooksDir + "/" + name);
  }
  auto hooks = base::runShell(hooksCmd);
  steps.emit("hooks", hooks.ok ? "ok" : "error", claude_code::outputExcerpt(hooks.output));

  const char* user = std::getenv("USER");
  // Lingering keeps the user's systemd instance running without a login, which the watchdog timer
  // needs in order to work after logout or a reboot. A refusal by sudo changes just the note on
  // the watchdog line.
  auto linger = base::runShell("sudo -n loginctl enable-linger " + base::shellQuote(user ? user : ""));
  const std::string note = linger.ok ? " + linger on" : " (linger best-effort)";

  // systemd has to reload before the enable, or it would not know unit files that were just
  // copied. The results of both calls are dropped; the state of the timer, asked for afterwards,
  // decides which line is printed.
  host::systemctlUserCmd({"daemon-reload"});
  host::systemctlUserCmd({"enable", "--now", "cl-watchdog.timer"});
  if (claude_code::watchdogTimerActive()) {
    steps.emit("watchdog", "fixed", "timer enabled + active" + note);
  } else {
    steps.emit("watchdog", "ok", "timer enabled but not active yet — starts on next boot" + note);
  }

  const std::string q = base::shellQuote(claude);
  // The plugin counts as installed when its id appears anywhere in the listing. A failing list
  // command gives no match and so leads to an install attempt.
  auto list = base::runShell(q + " plugin list 2>/dev/null");
  if (list.output.find(claude_code::kTelegramPluginID) != std::string::npos) {
    steps.emit("telegram-plugin", "ok", "already installed");
  } else {
    // The marketplace must be known before a plugin can be installed from it. Its result is
    // ignored, as a real problem shows up in the install that follows, and that one is reported.
    base::runShell(q + " plugin marketplace add anthropics/claude-plugins-official");
    auto inst = base::runShell(q + " plugin install -s user " + std::string(claude_code::kTelegramPluginID));
    if (inst.ok) steps.emit("telegram-plugin", "fixed", "installed " + std::string(claude_code::kTelegramPluginID));
    else steps.emit("telegram-plugin", "error", claude_code::outputExcerpt(inst.output));
  }

  // Runs after the plugin step, since it configures that plugin. Errors take precedence: when a
  // run both changed something and hit an error, the line lists the errors and leaves out the
  // notes on the changes.
  auto fix = claude_code::ensureClaudeCodeTelegram(home);
  if (!fix.errors.empty()) steps.emit("channel-config", "error", joinWith(fix.errors, "; "));
  else if (fix.changed) steps.emit("channel-config", "fixed", joinWith(fix.notes, "; "));
  else steps.emit("channel-config", "ok", "plugin enabled, no legacy wiring");

  // The top-level status is "installed" whenever this point is reached; a caller that cares about
  // single failures has to look through "steps" for "error".
  steps.finish({{"status", "installed"}, {"next", "Start the session with: vandu claude-code start-session"}});
  // Kept out of JSON mode, where extra text after the object would break a program parsing the
  // output; there the same hint travels in the "next" field.
  if (!ctx.json) {
    ctx.io.out() << '\n';
    output::KeyValue(ctx.io, "Next", "vandu claude-code start-session");
  }
}

}  // namespace vandu::commands
