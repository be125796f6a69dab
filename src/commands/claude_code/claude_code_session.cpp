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

const std::string kCl(claude_code::kClSession);

std::string joinWith(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

void requireClaude(const std::string& home) {
  if (claude_code::resolveClaudeBin(home).empty()) {
    throw Error("claude is not installed — run 'vandu claude-code install' first");
  }
}

// The unit and the launcher scripts, restored when they drifted from the built-in copies.
void upkeep(const ClaudeCodeRun& run) {
  try {
    if (claude_code::ensureWatchdogUnitCurrent(run.home) && !run.json) {
      output::KeyValue("Watchdog unit", "drifted — rewrote to current format + reloaded");
    }
  } catch (const std::exception& e) {
    if (!run.json) output::Warn(std::string("watchdog unit check: ") + e.what());
  }
  auto scripts = claude_code::ensureBundledScriptsCurrent(run.home);
  if (run.json) return;
  if (!scripts.failures.empty()) {
    output::Warn("launcher script check: " + joinWith(scripts.failures, "; "));
  } else if (!scripts.refreshed.empty()) {
    output::KeyValue("Launcher scripts", "drifted — restored " + joinWith(scripts.refreshed, ", "));
  }
}

void finishSession(const ClaudeCodeRun& run, const nlohmann::json& result, const std::string& message) {
  if (run.json) output::PrintJSON(result);
  else output::Success(message);
}

std::string readinessSuffix(const std::string& readiness) {
  if (readiness == "dead") {
    return " — WARNING: Telegram plugin MCP server did not come up, the bot will be silent. Check "
           "~/.local/share/vandu-claude-code/watchdog.log";
  }
  if (readiness == "recovered") return " (plugin MCP server was down — restarted the session to revive it)";
  return "";
}

void readyResult(const ClaudeCodeRun& run, const std::string& readiness, const std::string& base) {
  finishSession(run, {{"status", "ready"}, {"needs_oauth", false}, {"plugin_mcp", readiness}},
                base + readinessSuffix(readiness));
}

void emitOAuth(const ClaudeCodeRun& run, const std::string& url) {
  nlohmann::json result = {{"status", "needs_oauth"}, {"needs_oauth", true}, {"oauth_url", url}};
  if (!url.empty()) result["next"] = "Show the URL to the user; on their code run: vandu claude-code submit-oauth <code>";
  else result["error"] = "could not capture OAuth URL — attach with 'tmux attach -t cl' to read it";
  if (run.json) {
    output::PrintJSON(result);
  } else if (!url.empty()) {
    output::KeyValue("OAuth URL", output::OutsideText(url));
    output::Warn("Send this URL to the user. On their code, run: vandu claude-code submit-oauth <code>");
  } else {
    output::Warn("Session up but OAuth URL not captured — 'tmux attach -t cl' to read it");
  }
}

}  // namespace

void runClaudeCodeStartSession(const ClaudeCodeRun& run) {
  const auto& clock = run.ctx.clock;
  requireClaude(run.home);
  upkeep(run);
  auto fix = claude_code::ensureClaudeCodeTelegram(run.home);
  if (!fix.errors.empty() && !run.json) output::Warn("channel config: " + joinWith(fix.errors, "; "));

  if (claude_code::tmuxHasSession(kCl)) {
    if (!claude_code::claudeCodeLoggedIn(run.home)) {
      emitOAuth(run, claude_code::captureOAuthURL(clock));
      return;
    }
    readyResult(run, claude_code::ensurePluginReady(run.home, 15s, clock), "Session already running and logged in");
    return;
  }
  if (claude_code::gatewayTokenCollision(run.home)) {
    throw Error(
        "refusing to start: the cl Telegram token equals the OpenClaw gateway token, so the session would poll the "
        "gateway bot (409 Conflict). Set a SEPARATE bot with 'vandu claude-code set-token <token>' first");
  }
  try {
    claude_code::setTrustFlag(run.home);
  } catch (const std::exception& e) {
    if (!run.json) output::Warn(std::string("trust flag: ") + e.what());
  }
  try {
    claude_code::launchSession(run.home);
  } catch (const std::exception&) {
    wrapError("launch cl session", std::current_exception());
  }
  std::string state = claude_code::walkToReady(clock);
  if (state == "ready" || claude_code::claudeCodeLoggedIn(run.home)) {
    readyResult(run, claude_code::ensurePluginReady(run.home, 45s, clock), "Session started; already authenticated");
    return;
  }
  emitOAuth(run, claude_code::captureOAuthURL(clock));
}

void runClaudeCodeResetSession(const ClaudeCodeRun& run) {
  const auto& clock = run.ctx.clock;
  requireClaude(run.home);
  if (claude_code::gatewayTokenCollision(run.home)) {
    throw Error(
        "refusing to restart: the cl Telegram token equals the OpenClaw gateway token (409 Conflict). Set a "
        "SEPARATE bot with 'vandu claude-code set-token <token>' first");
  }
  upkeep(run);
  claude_code::restartSession(run.home, clock);
  if (!claude_code::claudeCodeLoggedIn(run.home)) {
    emitOAuth(run, claude_code::captureOAuthURL(clock));
    return;
  }
  readyResult(run, claude_code::ensurePluginReady(run.home, 45s, clock), "Session restarted");
}

void runClaudeCodeStopSession(const ClaudeCodeRun& run) {
  // The timer first, so the watchdog does not relaunch the session at once; it stays enabled.
  host::systemctlUserCmd({"stop", "cl-watchdog.timer"});
  claude_code::runTmux({"kill-session", "-t", kCl});
  bool still = claude_code::tmuxHasSession(kCl);
  if (run.json) {
    output::PrintJSON(nlohmann::json{
        {"status", still ? "still-running" : "stopped"}, {"session", still}, {"watchdog_active", false}});
  } else if (still) {
    output::Warn("cl session still appears to be running — check 'claude-code status'");
  } else {
    output::Success("cl session stopped and watchdog disabled — run 'start-session' to bring it back");
  }
}

void runClaudeCodeSubmitOAuth(const ClaudeCodeRun& run, const std::string& code) {
  const auto& clock = run.ctx.clock;
  if (!claude_code::tmuxHasSession(kCl)) throw Error("cl session not running — run 'vandu claude-code install' first");
  try {
    claude_code::tmuxSetBuffer(std::string(base::trimSpace(code)));
  } catch (const std::exception&) {
    wrapError("set tmux buffer", std::current_exception());
  }
  claude_code::runTmux({"paste-buffer", "-t", kCl});
  claude_code::tmuxSendKey("Enter");
  clock.sleep(3s);
  claude_code::tmuxSendKey("Enter");
  clock.sleep(1s);
  claude_code::tmuxSendKey("Enter");
  clock.sleep(2s);
  bool loggedIn = claude_code::claudeCodeLoggedIn(run.home);
  if (run.json) output::PrintJSON(nlohmann::json{{"status", "ok"}, {"logged_in", loggedIn}});
  else if (loggedIn) output::Success("OAuth login complete");
  else output::Warn("Code submitted, but login not confirmed yet — check 'vandu claude-code status'");
}

void runClaudeCodeSetToken(const ClaudeCodeRun& run, const std::string& rawToken) {
  const auto& clock = run.ctx.clock;
  const std::string token(base::trimSpace(rawToken));
  std::string name;
  try {
    name = claude_code::telegramGetMe(token);
  } catch (const std::exception&) {
    wrapError("token validation failed (getMe)", std::current_exception());
  }
  std::string gateway = claude_code::readGatewayBotToken(run.home);
  if (!gateway.empty() && gateway == token) {
    throw Error(
        "that is the OpenClaw gateway's own bot token — the cl session needs a SEPARATE Telegram bot. Create one "
        "with @BotFather's /newbot and pass its token. Reusing the gateway token makes both poll the same bot (409 "
        "Conflict) and the cl bot stops responding");
  }
  base::ensureDir(run.home + "/.claude/channels/telegram", 0755);
  base::atomicWrite(claude_code::clEnvPath(run.home), "TELEGRAM_BOT_TOKEN=" + token + "\n", 0600);
  claude_code::restartSession(run.home, clock);
  std::string readiness =
      claude_code::claudeCodeLoggedIn(run.home) ? claude_code::ensurePluginReady(run.home, 45s, clock) : "skipped";
  if (run.json) {
    output::PrintJSON(nlohmann::json{{"status", "ok"}, {"bot_username", name}, {"plugin_mcp", readiness}});
    return;
  }
  const std::string shown = output::OutsideText(name);
  output::Success("Telegram bot token set for @" + shown + " and session restarted" + readinessSuffix(readiness));
  output::KeyValue("Next", "Have the user DM @" + shown + " to get a pairing code, then: vandu claude-code pair <code>");
}

}  // namespace vandu::commands
