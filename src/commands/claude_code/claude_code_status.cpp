// `claude-code pair`, `status` and `doctor`: pairing the user's Telegram account with the session's
// bot, the health readings, and the heal-then-verify of the Telegram channel.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "buildinfo.hpp"
#include "commands/claude_code/claude_code.hpp"
#include "host/ai_probe.hpp"
#include "claude_code/claude_code.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using namespace std::chrono_literals;

namespace {

const std::string kClName(claude_code::kClSession);

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// An empty list becomes JSON null, not [], so readers of drifted_scripts, fixes_applied and errors
// must accept null as "none".
nlohmann::json listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

// The username is filled in only together with valid, so it is empty whenever valid is false.
struct BotToken {
  bool valid = false;
  std::string username;
};

// Asks Telegram itself whether the stored token works. A missing token and a failed getMe call
// give the same result, so valid == false can also mean that Telegram could not be reached.
BotToken readBotToken(const std::string& home) {
  BotToken b;
  std::string token = claude_code::readClBotToken(home);
  if (token.empty()) return b;
  try {
    // Assigned before valid is set: if the call throws, both fields keep their defaults and the
    // empty handler has nothing to undo.
    b.username = claude_code::telegramGetMe(token);
    b.valid = true;
  } catch (const std::exception&) {
  }
  return b;
}

// The collision is tested first because a token shared with the gateway can still pass getMe. It
// would otherwise be shown as valid although the session must not use it.
std::string botTokenText(const base::IO& io, bool collision, const BotToken& bot) {
  if (collision) return "COLLIDES with gateway bot — run 'vandu claude-code set-token' with a separate bot";
  if (bot.valid) return "valid (@" + output::OutsideText(io, bot.username) + ")";
  return "missing or invalid";
}

// Wall-clock time for pendingPairingCode. The waiting loop in runClaudeCodePair measures with
// clock.now() instead, which serves for elapsed time.
long long nowMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

// Pairing is done by the session, not here: this function types the plugin's slash command into
// tmux and then watches the access file for the allowed user. That is why a running session is
// required before anything else.
void runClaudeCodePair(const RunContext& ctx, const std::string& given) {
  const auto& clock = ctx.clock;
  if (!claude_code::tmuxHasSession(kClName)) throw Error("cl session not running — run 'vandu claude-code install' first");
  const std::string access = claude_code::clAccessJSONPath(ctx.home);
  std::string code = given;
  bool picked = false;
  if (code.empty()) {
    // Receives the number of codes waiting. It decides whether the returned code may be used:
    // exactly one pending is accepted, two or more are refused below.
    int pending = 0;
    code = claude_code::pendingPairingCode(access, nowMillis(clock), &pending);
    if (code.empty()) {
      throw Error("no pairing code given and none pending — have the user DM the bot, then pass the 6-digit code");
    }
    // The paired sender drives a session without permission prompts: never choose between two.
    if (pending > 1) {
      throw Error(std::to_string(pending) +
                  " pairing codes are pending — ask the user for the 6-digit code the bot sent them and pass it: "
                  "vandu claude-code pair <code>");
    }
    picked = true;
  }
  // Only a code found here is shown, since the user already knows one given on the command line.
  // JSON follows the same rule and adds the code key only when picked is set.
  if (picked && !ctx.json) output::KeyValue(ctx.io, "Pairing code", output::OutsideText(ctx.io, code) + " (the one pending)");
  claude_code::tmuxSendLine("/telegram:access pair " + code);

  const auto start = clock.now();
  std::string user = claude_code::pairedUser(access);
  // The file is read once before the first sleep, then every 2 seconds. If reads take no time, the
  // last round begins at 44 seconds and ends with a read at 46, which makes 24 reads at most.
  while (user.empty() && clock.now() - start < 45s) {
    clock.sleep(2s);
    user = claude_code::pairedUser(access);
  }
  if (ctx.json) {
    // Here status "ok" says only that the command was sent. After a timeout paired is false and
    // allow_from is an empty string, so callers have to test paired.
    nlohmann::json result = {{"status", "ok"}, {"paired", !user.empty()}, {"allow_from", user}};
    if (picked) result["code"] = code;
    output::PrintJSON(ctx.io, result);
  } else if (!user.empty()) {
    output::Success(ctx.io, "Paired Telegram user " + output::OutsideText(ctx.io, user));
  } else {
    output::Warn(ctx.io, "Pairing sent but access.json shows no allowed user yet — check 'vandu claude-code status'");
  }
}

// Takes all readings first and then prints them in one of two forms, so JSON and text report the
// same values. Unlike doctor it calls no repair or restart; for drifted scripts it only names the
// command that restores them.
void runClaudeCodeStatus(const RunContext& ctx) {
  const std::string& home = ctx.home;
  bool session = claude_code::tmuxHasSession(kClName);
  bool server = claude_code::claudeChannelServerHosted();
  bool loggedIn = claude_code::claudeCodeLoggedIn(home);
  std::string paired = claude_code::pairedUser(claude_code::clAccessJSONPath(home));
  bool watchdog = claude_code::watchdogTimerActive();
  BotToken bot = readBotToken(home);
  claude_code::ContextUsage usage = claude_code::claudeCodeContextUsage(home);
  bool collision = claude_code::gatewayTokenCollision(home);
  auto drifted = claude_code::driftedBundledScripts(home);

  if (ctx.json) {
    nlohmann::json r = {{"session", session},
                        {"bun_mcp_server", server},
                        {"logged_in", loggedIn},
                        {"watchdog_active", watchdog},
                        {"paired_user", paired},
                        {"bot_token_valid", bot.valid},
                        {"bot_username", bot.username},
                        {"gateway_token_collision", collision},
                        {"drifted_scripts", listOrNull(drifted)}};
    // The context keys are left out altogether when no usage was found, so a JSON reader must
    // check that they exist and not expect zeros.
    if (usage.found) {
      r["context_tokens"] = usage.tokens;
      r["context_limit"] = usage.limit;
      // Multiplied before dividing so that whole-number arithmetic keeps the percentage: 45,000
      // tokens of 200,000 give 4,500,000 / 200,000 = 22, where dividing first would give 0. The
      // text form below uses the same expression.
      r["context_pct"] = usage.tokens * 100 / usage.limit;
      r["context_model"] = usage.model;
    }
    output::PrintJSON(ctx.io, r);
    return;
  }
  output::KeyValue(ctx.io, "cl session", yesNo(session));
  output::KeyValue(ctx.io, "bun MCP server", yesNo(server));
  output::KeyValue(ctx.io, "Logged in", yesNo(loggedIn));
  output::KeyValue(ctx.io, "Watchdog timer", yesNo(watchdog));
  // "yes" stands for scripts that match the built-in copies; otherwise the drifted ones are listed
  // by name.
  output::KeyValue(ctx.io, "Launcher scripts",
                   drifted.empty() ? "yes"
                                   : "DRIFTED: " + joinWith(drifted, ", ") +
                                         " — run 'vandu claude-code reset-session' to restore them");
  output::KeyValue(ctx.io, "Paired user", paired.empty() ? "none" : output::OutsideText(ctx.io, paired));
  output::KeyValue(ctx.io, "Bot token", botTokenText(ctx.io, collision, bot));
  if (usage.found) {
    output::KeyValue(ctx.io, "Context window",
                     fmt::format("{} / {} tokens ({}%){}", claude_code::ccCommaInt(usage.tokens),
                                 claude_code::ccCommaInt(usage.limit), usage.tokens * 100 / usage.limit,
                                 usage.model.empty() ? "" : " — " + output::OutsideText(ctx.io, usage.model)));
  } else {
    output::KeyValue(ctx.io, "Context window", "n/a (no session activity yet)");
  }
}

// Repairs first and measures afterwards, so the report describes the state after the fixes. An
// unhealthy result is printed, not thrown, and scripts have to read the healthy key.
void runClaudeCodeDoctor(const RunContext& ctx) {
  const std::string& home = ctx.home;
  auto fix = claude_code::ensureClaudeCodeTelegram(home);
  bool restarted = false;
  // A restart is needed only when the config changed under an existing session. A stopped session
  // is not started here; it shows up below as session "no" and makes the verdict unhealthy.
  if (fix.changed && claude_code::tmuxHasSession(kClName)) {
    claude_code::restartSession(home, ctx.clock);
    restarted = true;
  }
  // Asked again, because the restart above may have changed the answer.
  bool session = claude_code::tmuxHasSession(kClName);
  bool loggedIn = claude_code::claudeCodeLoggedIn(home);
  bool watchdog = claude_code::watchdogTimerActive();
  bool pluginEnabled = claude_code::settingsPluginEnabled(home);
  bool hosted = claude_code::claudeChannelServerHosted();
  bool mcpLog = claude_code::mcpTelegramLogPresent(home);
  std::string paired = claude_code::pairedUser(claude_code::clAccessJSONPath(home));
  bool collision = claude_code::gatewayTokenCollision(home);
  BotToken bot = readBotToken(home);
  host::aiAuthResult ai = host::probeVanduAIAuth(home);
  // The watchdog timer, the MCP log and the paired user are reported but do not count. Of the AI
  // states only "unauthorized" fails the check; others that are not "ok" are just displayed. A
  // valid bot token that collides with the gateway's still gives false.
  bool healthy = session && loggedIn && pluginEnabled && hosted && bot.valid && !collision && ai.State != "unauthorized";

  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"healthy", healthy},
                                     {"changed", fix.changed},
                                     {"restarted", restarted},
                                     {"fixes_applied", listOrNull(fix.notes)},
                                     {"errors", listOrNull(fix.errors)},
                                     {"session", session},
                                     {"logged_in", loggedIn},
                                     {"watchdog_active", watchdog},
                                     {"plugin_enabled", pluginEnabled},
                                     {"server_hosted_by_claude", hosted},
                                     {"mcp_log_present", mcpLog},
                                     {"bot_token_valid", bot.valid},
                                     {"bot_username", bot.username},
                                     {"gateway_token_collision", collision},
                                     {"paired_user", paired},
                                     {"ai_auth", ai.State},
                                     {"ai_auth_http", ai.HTTP}});
    return;
  }
  if (!fix.notes.empty()) output::Success(ctx.io, "Applied: " + joinWith(fix.notes, ", "));
  // Repair errors are listed one by one and do not enter the verdict themselves; healthy rests on
  // the readings alone.
  for (const auto& e : fix.errors) output::Warn(ctx.io, e);
  if (restarted) output::KeyValue(ctx.io, "cl session", "restarted to load fixed config");
  output::KeyValue(ctx.io, "cl session", yesNo(session));
  output::KeyValue(ctx.io, "Logged in", yesNo(loggedIn));
  output::KeyValue(ctx.io, "Watchdog timer", yesNo(watchdog));
  output::KeyValue(ctx.io, "Plugin enabled", yesNo(pluginEnabled));
  output::KeyValue(ctx.io, "Server hosted by claude", yesNo(hosted));
  output::KeyValue(ctx.io, "MCP channel log", yesNo(mcpLog));
  output::KeyValue(ctx.io, "Bot token", botTokenText(ctx.io, collision, bot));
  output::KeyValue(ctx.io, "Paired user", paired.empty() ? "none" : output::OutsideText(ctx.io, paired));
  std::string aiText;
  // Three cases: "ok" becomes a plain yes, "unauthorized" is spelled out with its HTTP code, and
  // any other state is shown by name with the probe's detail.
  if (ai.State == "ok") {
    aiText = "yes";
  } else if (ai.State == "unauthorized") {
    aiText = fmt::format("REJECTED (HTTP {}) — instance key/subscription invalid on {}; AI replies will fail", ai.HTTP,
                         buildinfo::WebDomain);
  } else {
    aiText = ai.State + " — " + output::OutsideText(ctx.io, ai.Detail);
  }
  output::KeyValue(ctx.io, "AI backend auth", aiText);
  if (healthy) output::Success(ctx.io, "Telegram channel healthy — server is hosted by claude and can deliver");
  else output::Warn(ctx.io, "Telegram channel NOT healthy — see the failing checks above");
}

}  // namespace vandu::commands
