// The session commands of `claude-code`: start, reset and stop the tmux session "cl", submit the
// sign-in code, and set the session's own Telegram bot token.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "commands/claude_code/claude_code.hpp"
#include "claude_code/claude_code.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using namespace std::chrono_literals;

namespace {

// The session name as a std::string, ready to go into the argument lists given to runTmux.
const std::string kCl(claude_code::kClSession);

// Precondition of start and reset: an empty path from resolveClaudeBin counts as not installed.
// Both call this before upkeep, so without claude neither rewrites a unit or script nor touches
// tmux.
void requireClaude(const std::string& home) {
  if (claude_code::resolveClaudeBin(home).empty()) {
    throw Error("claude is not installed — run 'vandu claude-code install' first");
  }
}

// The unit and the launcher scripts, restored when they drifted from the built-in copies.
void upkeep(const RunContext& ctx) {
  // Best effort: an exception here becomes a warning, or nothing at all under --json, and the
  // script check below still runs. Letting it escape would end a start or reset before the session
  // itself is dealt with.
  try {
    if (claude_code::ensureWatchdogUnitCurrent(ctx.home) && !ctx.json) {
      output::KeyValue(ctx.io, "Watchdog unit", "drifted — rewrote to current format + reloaded");
    }
  } catch (const std::exception& e) {
    if (!ctx.json) output::Warn(ctx.io, std::string("watchdog unit check: ") + e.what());
  }
  // Script failures come back in the result, so --json can return before any text is printed. When
  // some scripts fail and others are refreshed, only the failures are shown.
  auto scripts = claude_code::ensureBundledScriptsCurrent(ctx.home);
  if (ctx.json) return;
  if (!scripts.failures.empty()) {
    output::Warn(ctx.io, "launcher script check: " + joinWith(scripts.failures, "; "));
  } else if (!scripts.refreshed.empty()) {
    output::KeyValue(ctx.io, "Launcher scripts", "drifted — restored " + joinWith(scripts.refreshed, ", "));
  }
}

// Callers hand over both forms of the outcome and exactly one is printed. With --json the output
// has to stay a single JSON document, so no success text may appear beside it.
void finishSession(const RunContext& ctx, const nlohmann::json& result, const std::string& message) {
  if (ctx.json) output::PrintJSON(ctx.io, result);
  else output::Success(ctx.io, message);
}

// Turns the answer of ensurePluginReady into a tail for the success line. Only "dead" and
// "recovered" add text; other values, such as the "skipped" that set-token fills in itself, give
// an empty tail.
std::string readinessSuffix(const std::string& readiness) {
  if (readiness == "dead") {
    return " — WARNING: Telegram plugin MCP server did not come up, the bot will be silent. Check "
           "~/.local/share/vandu-claude-code/watchdog.log";
  }
  if (readiness == "recovered") return " (plugin MCP server was down — restarted the session to revive it)";
  return "";
}

// The status is "ready" even when the plugin server is "dead", so a JSON caller has to read
// plugin_mcp to learn what the suffix tells a terminal user.
void readyResult(const RunContext& ctx, const std::string& readiness, const std::string& base) {
  finishSession(ctx, {{"status", "ready"}, {"needs_oauth", false}, {"plugin_mcp", readiness}},
                base + readinessSuffix(readiness));
}

// An empty url means that the capture failed. JSON then carries an error key in place of next,
// while oauth_url stays present as an empty string. Neither case throws, because the session is up
// and the URL can still be read by attaching to tmux.
void emitOAuth(const RunContext& ctx, const std::string& url) {
  nlohmann::json result = {{"status", "needs_oauth"}, {"needs_oauth", true}, {"oauth_url", url}};
  if (!url.empty()) result["next"] = "Show the URL to the user; on their code run: vandu claude-code submit-oauth <code>";
  else result["error"] = "could not capture OAuth URL — attach with 'tmux attach -t cl' to read it";
  if (ctx.json) {
    output::PrintJSON(ctx.io, result);
  } else if (!url.empty()) {
    output::KeyValue(ctx.io, "OAuth URL", output::OutsideText(ctx.io, url));
    output::Warn(ctx.io, "Send this URL to the user. On their code, run: vandu claude-code submit-oauth <code>");
  } else {
    output::Warn(ctx.io, "Session up but OAuth URL not captured — 'tmux attach -t cl' to read it");
  }
}

}  // namespace

// Starts the session if it is absent and reports on it if it is present, so it can be run again at
// will. Upkeep and the channel config come first, so that a session launched further down finds
// the repaired files.
void runClaudeCodeStartSession(const RunContext& ctx) {
  const auto& clock = ctx.clock;
  requireClaude(ctx.home);
  upkeep(ctx);
  auto fix = claude_code::ensureClaudeCodeTelegram(ctx.home);
  if (!fix.errors.empty() && !ctx.json) output::Warn(ctx.io, "channel config: " + joinWith(fix.errors, "; "));

  // A running session is left in place: the token check, trust flag and launch below are skipped.
  // The plugin is given 15 seconds here, against 45 after a launch or restart.
  if (claude_code::tmuxHasSession(kCl)) {
    if (!claude_code::claudeCodeLoggedIn(ctx.home)) {
      emitOAuth(ctx, claude_code::captureOAuthURL(clock));
      return;
    }
    readyResult(ctx, claude_code::ensurePluginReady(ctx.home, 15s, clock), "Session already running and logged in");
    return;
  }
  // Has to stay ahead of launchSession, while there is no second poller on the gateway's bot yet.
  if (claude_code::gatewayTokenCollision(ctx.home)) {
    throw Error(
        "refusing to start: the cl Telegram token equals the OpenClaw gateway token, so the session would poll the "
        "gateway bot (409 Conflict). Set a SEPARATE bot with 'vandu claude-code set-token <token>' first");
  }
  // Not fatal: the launch is still tried when the flag could not be set.
  try {
    claude_code::setTrustFlag(ctx.home);
  } catch (const std::exception& e) {
    if (!ctx.json) output::Warn(ctx.io, std::string("trust flag: ") + e.what());
  }
  try {
    claude_code::launchSession(ctx.home);
  } catch (const std::exception&) {
    // std::current_exception() yields the exception only while it is being handled, so this call
    // must stay inside the catch block.
    wrapError("launch cl session", std::current_exception());
  }
  std::string state = claude_code::walkToReady(clock);
  // Either sign is enough: the walk ended in "ready", or the login is found although the walk
  // stopped in another state. A sign-in URL is captured only when both fail.
  if (state == "ready" || claude_code::claudeCodeLoggedIn(ctx.home)) {
    readyResult(ctx, claude_code::ensurePluginReady(ctx.home, 45s, clock), "Session started; already authenticated");
    return;
  }
  emitOAuth(ctx, claude_code::captureOAuthURL(clock));
}

// The collision test precedes upkeep and the restart, so a refused reset leaves the running
// session and its scripts as they were.
void runClaudeCodeResetSession(const RunContext& ctx) {
  const auto& clock = ctx.clock;
  requireClaude(ctx.home);
  if (claude_code::gatewayTokenCollision(ctx.home)) {
    throw Error(
        "refusing to restart: the cl Telegram token equals the OpenClaw gateway token (409 Conflict). Set a "
        "SEPARATE bot with 'vandu claude-code set-token <token>' first");
  }
  upkeep(ctx);
  claude_code::restartSession(ctx.home, clock);
  if (!claude_code::claudeCodeLoggedIn(ctx.home)) {
    emitOAuth(ctx, claude_code::captureOAuthURL(clock));
    return;
  }
  readyResult(ctx, claude_code::ensurePluginReady(ctx.home, 45s, clock), "Session restarted");
}

void runClaudeCodeStopSession(const RunContext& ctx) {
  // The timer first, so the watchdog does not relaunch the session at once; it stays enabled.
  host::systemctlUserCmd({"stop", "cl-watchdog.timer"});
  claude_code::runTmux({"kill-session", "-t", kCl});
  // The outcome is read from tmux afterwards, not from the kill command, so stopping a session
  // that was not running also reports "stopped".
  bool still = claude_code::tmuxHasSession(kCl);
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{
        {"status", still ? "still-running" : "stopped"}, {"session", still}, {"watchdog_active", false}});
  } else if (still) {
    output::Warn(ctx.io, "cl session still appears to be running — check 'claude-code status'");
  } else {
    output::Success(ctx.io, "cl session stopped and watchdog disabled — run 'start-session' to bring it back");
  }
}

// Signs in by typing into the live tmux session: the code goes into a tmux buffer, is pasted, and
// is confirmed with Enter.
void runClaudeCodeSubmitOAuth(const RunContext& ctx, const std::string& code) {
  const auto& clock = ctx.clock;
  if (!claude_code::tmuxHasSession(kCl)) throw Error("cl session not running — run 'vandu claude-code install' first");
  try {
    // Trimmed because a line break copied along with the code would be pasted into the prompt too.
    claude_code::tmuxSetBuffer(std::string(base::trimSpace(code)));
  } catch (const std::exception&) {
    wrapError("set tmux buffer", std::current_exception());
  }
  claude_code::runTmux({"paste-buffer", "-t", kCl});
  claude_code::tmuxSendKey("Enter");
  // The pauses let the session react between key presses. They add up to 3 + 1 + 2 = 6 seconds,
  // and the login is read only after the last one.
  clock.sleep(3s);
  claude_code::tmuxSendKey("Enter");
  clock.sleep(1s);
  claude_code::tmuxSendKey("Enter");
  clock.sleep(2s);
  bool loggedIn = claude_code::claudeCodeLoggedIn(ctx.home);
  if (ctx.json) output::PrintJSON(ctx.io, nlohmann::json{{"status", "ok"}, {"logged_in", loggedIn}});
  else if (loggedIn) output::Success(ctx.io, "OAuth login complete");
  else output::Warn(ctx.io, "Code submitted, but login not confirmed yet — check 'vandu claude-code status'");
}

// Both checks, getMe and the comparison with the gateway token, come before the write, so a
// rejected token leaves the old token file and the running session alone.
void runClaudeCodeSetToken(const RunContext& ctx, const std::string& rawToken) {
  const auto& clock = ctx.clock;
  const std::string token(base::trimSpace(rawToken));
  std::string name;
  try {
    name = claude_code::telegramGetMe(token);
  } catch (const std::exception&) {
    wrapError("token validation failed (getMe)", std::current_exception());
  }
  // An empty gateway token means there is nothing to collide with, hence the test for it before
  // the comparison.
  std::string gateway = claude_code::readGatewayBotToken(ctx.home);
  if (!gateway.empty() && gateway == token) {
    throw Error(
        "that is the OpenClaw gateway's own bot token — the cl session needs a SEPARATE Telegram bot. Create one "
        "with @BotFather's /newbot and pass its token. Reusing the gateway token makes both poll the same bot (409 "
        "Conflict) and the cl bot stops responding");
  }
  base::ensureDir(ctx.home + "/.claude/channels/telegram", 0755);
  // Mode 0600 keeps the token readable by its owner alone. The write must precede the restart,
  // which is what makes the session run with the new token.
  base::atomicWrite(claude_code::clEnvPath(ctx.home), "TELEGRAM_BOT_TOKEN=" + token + "\n", 0600);
  claude_code::restartSession(ctx.home, clock);
  // Without a login there is no wait for the plugin, and "skipped" is reported in its place.
  std::string readiness =
      claude_code::claudeCodeLoggedIn(ctx.home) ? claude_code::ensurePluginReady(ctx.home, 45s, clock) : "skipped";
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"status", "ok"}, {"bot_username", name}, {"plugin_mcp", readiness}});
    return;
  }
  const std::string shown = output::OutsideText(ctx.io, name);
  output::Success(ctx.io, "Telegram bot token set for @" + shown + " and session restarted" + readinessSuffix(readiness));
  output::KeyValue(ctx.io, "Next", "Have the user DM @" + shown + " to get a pairing code, then: vandu claude-code pair <code>");
}

}  // namespace vandu::commands
