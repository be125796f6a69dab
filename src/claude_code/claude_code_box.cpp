// Claude Code's Telegram channel on this machine: the session bot's and the gateway's tokens, the
// check of a token with Telegram, pairing state in access.json, the self-heal of the plugin's
// configuration, and the test that the plugin's bun server really runs under Claude Code.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "claude_code/claude_code.hpp"
#include "host/systemd.hpp"

namespace vandu::claude_code {

using host::systemctlUserCmd;

namespace {

// Reads and repairs the files that tie Claude Code to its Telegram bot, and checks by process
// ancestry that the bot server runs under it. The token and pairing readers answer with an empty
// string when a file is missing or holds nothing usable, while the JSON repairs throw on text they
// can't parse, so that it is not overwritten. ensureClaudeCodeTelegram runs the three repairs and
// collects their exceptions as texts; healClaudeCodeTelegram refreshes the launcher scripts before
// them and restarts the tmux session after a configuration change. Nothing is cached: each call
// reads the files again.
std::string settingsPath(const std::string& home) { return home + "/.claude/settings.json"; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A JSON tree as Claude Code's files are written: two-space indentation, keys sorted.
std::string encodeTree(const nlohmann::json& tree) { return base::toJSONText(tree, {.indent = true}); }

// Folds a missing file, bad JSON and a non-object root into nullopt, so the pairing readers need a
// single check. The repairs parse for themselves, because they must report bad JSON rather than
// pass over it.
std::optional<nlohmann::json> readObject(const std::string& path) {
  auto raw = base::tryReadFile(path);
  if (!raw) return std::nullopt;
  auto tree = base::tryParseJSON(*raw);
  if (!tree || !tree->is_object()) return std::nullopt;
  return tree;
}

}  // namespace

std::string telegramAPIBase() {
  const char* v = std::getenv("VANDU_TELEGRAM_API_BASE");
  if (v) {
    // A variable that is set but blank counts as unset, so the https default still applies.
    if (auto base = base::trimSpace(v); !base.empty()) return std::string(base);
  }
  return std::string("https://") + buildinfo::TelegramAPIHost;
}

std::string clAccessJSONPath(const std::string& home) { return home + "/.claude/channels/telegram/access.json"; }
std::string clEnvPath(const std::string& home) { return home + "/.claude/channels/telegram/.env"; }

// ---- Pairing state -------------------------------------------------------------------------------

std::string pendingPairingCode(const std::string& accessPath, long long nowMillis, int* count) {
  // Zeroed before the early returns, so the caller reads 0 when the file or its pending object is
  // missing.
  if (count) *count = 0;
  auto tree = readObject(accessPath);
  if (!tree) return "";
  auto it = tree->find("pending");
  if (it == tree->end() || !it->is_object()) return "";
  std::string found;
  // Object keys iterate in sorted order, so with several live codes the one returned is the lowest
  // key, whatever the expiry times.
  for (const auto& [code, entry] : it->items()) {
    if (!entry.is_object()) continue;
    auto exp = entry.find("expiresAt");
    if (exp == entry.end() || !exp->is_number()) continue;
    // The comparison is strict and in milliseconds: with nowMillis at 1000, an entry expiring at
    // 1000 is out and one expiring at 1001 counts.
    if (exp->get<double>() > static_cast<double>(nowMillis)) {
      if (found.empty()) found = code;
      if (count) ++*count;
    }
  }
  return found;
}

std::string pairedUser(const std::string& accessPath) {
  auto tree = readObject(accessPath);
  if (!tree) return "";
  auto it = tree->find("allowFrom");
  if (it == tree->end() || !it->is_array() || it->empty()) return "";
  // Only the first allowed entry is reported. Serialising it, instead of reading a string, lets a
  // numeric id work too: "123" and 123 both come back as 123 once the outer quotes are stripped.
  std::string text = base::toJSONText((*it)[0]);
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '"') ++b;
  while (e > b && text[e - 1] == '"') --e;
  return text.substr(b, e - b);
}

// ---- Tokens ----------------------------------------------------------------------------------------

std::string readClBotToken(const std::string& home) {
  auto raw = base::tryReadFile(clEnvPath(home));
  if (!raw) return "";
  constexpr std::string_view kKey = "TELEGRAM_BOT_TOKEN=";
  for (const std::string& line : splitLines(*raw)) {
    std::string_view t = base::trimSpace(line);
    // The first line with the key decides, even when its value is blank; readGatewayBotToken goes
    // on looking in that case.
    if (t.substr(0, kKey.size()) == kKey) return std::string(base::trimSpace(t.substr(kKey.size())));
  }
  return "";
}

std::string readGatewayBotToken(const std::string& home) {
  constexpr std::string_view kKey = "TELEGRAM_BOT_TOKEN=";
  // The order is the precedence: the first non-blank token wins, and a blank assignment in .env
  // does not hide one in gateway.systemd.env.
  for (const std::string& path : {home + "/.openclaw/.env", home + "/.openclaw/gateway.systemd.env"}) {
    auto raw = base::tryReadFile(path);
    if (!raw) continue;
    for (const std::string& line : splitLines(*raw)) {
      std::string_view t = base::trimSpace(line);
      if (t.substr(0, kKey.size()) != kKey) continue;
      std::string_view v = base::trimSpace(t.substr(kKey.size()));
      if (!v.empty()) return std::string(v);
    }
  }
  return "";
}

bool gatewayTokenCollision(const std::string& home) {
  std::string cl = readClBotToken(home);
  std::string gw = readGatewayBotToken(home);
  // Two missing tokens would compare equal, so both must be non-empty before a match counts as a
  // collision.
  return !cl.empty() && !gw.empty() && cl == gw;
}

// Returns only when ok is true and the reply carries a non-empty username. Transport failures,
// malformed bodies and refusals all leave as exceptions, so a caller never has to test for an
// empty name.
std::string telegramGetMe(const std::string& token) {
  base::HttpResponse resp;
  try {
    resp = base::httpGet(telegramAPIBase() + "/bot" + token + "/getMe",
                         {.timeout = std::chrono::seconds(10)});
  } catch (const std::exception& e) {
    // The client's error names the URL, which holds the token.
    std::string msg = e.what();
    // An empty token is ruled out first: find would match it at position 0 each time and the loop
    // would not end.
    for (size_t pos; !token.empty() && (pos = msg.find(token)) != std::string::npos;) {
      msg.replace(pos, token.size(), "<token>");
    }
    // The excerpt is taken after the replacement. Cutting at 300 bytes first could split the
    // token, and the remaining half would no longer match.
    throw Error(outputExcerpt(msg));
  }
  auto tree = base::tryParseJSON(resp.body);
  if (!tree || !tree->is_object()) throw Error("unexpected getMe response: " + outputExcerpt(resp.body));
  auto ok = tree->find("ok");
  // An ok of another type, such as a string, marks a reply of the wrong shape. A missing or null
  // ok passes here and ends in the bad-token error below.
  if (ok != tree->end() && !ok->is_boolean() && !ok->is_null()) {
    throw Error("unexpected getMe response: " + outputExcerpt(resp.body));
  }
  std::string name;
  if (auto res = tree->find("result"); res != tree->end() && res->is_object()) {
    if (auto u = res->find("username"); u != res->end() && u->is_string()) name = u->get<std::string>();
  }
  if (ok == tree->end() || !ok->is_boolean() || !ok->get<bool>() || name.empty()) {
    throw Error("bad token (getMe ok=false)");
  }
  return name;
}

// ---- Heal ------------------------------------------------------------------------------------------

bool ensureTelegramPluginEnabled(const std::string& home) {
  const std::string path = settingsPath(home);
  nlohmann::json tree = nlohmann::json::object();
  // An absent file is no error: the tree stays an empty object and the file is created below. A
  // file that is present but does not parse throws instead, so existing settings are not replaced
  // by a nearly empty tree.
  if (auto raw = base::readFileIfExists(path)) {
    try {
      tree = base::parseJSON(*raw, base::JsonNumbers::Exact);
    } catch (const std::exception&) {
      wrapError("parse settings.json", std::current_exception());
    }
    if (!tree.is_object()) throw Error("parse settings.json: not a JSON object");
  }
  bool changed = false;
  // operator[] inserts null for a missing key, so one is_object test covers both an absent and a
  // wrongly typed value. Replacing it needs no changed mark of its own, since a fresh object lacks
  // the plugin's flag and the next test sets it.
  auto& plugins = tree["enabledPlugins"];
  if (!plugins.is_object()) plugins = nlohmann::json::object();
  auto& flag = plugins[std::string(kTelegramPluginID)];
  if (!(flag.is_boolean() && flag.get<bool>())) {
    flag = true;
    changed = true;
  }
  auto& markets = tree["extraKnownMarketplaces"];
  if (!markets.is_object()) markets = nlohmann::json::object();
  auto& official = markets["claude-plugins-official"];
  // Any object already here is kept, whatever source it names; only a missing or non-object entry
  // is filled in.
  if (!official.is_object()) {
    official = {{"source", {{"source", "github"}, {"repo", "anthropics/claude-plugins-official"}}}};
    changed = true;
  }
  // Leaving before the write keeps a correct file untouched. The result matters beyond this
  // function: true here can lead healClaudeCodeTelegram to restart the session.
  if (!changed) return false;
  std::string text;
  try {
    text = encodeTree(tree);
  } catch (const std::exception&) {
    wrapError("marshal settings.json", std::current_exception());
  }
  base::ensureDir(home + "/.claude", 0755);
  try {
    base::atomicWrite(path, text, 0644, {.keepExistingMode = true, .fsync = false});
  } catch (const std::exception&) {
    wrapError("write settings.json", std::current_exception());
  }
  return true;
}

bool ensureNoLegacyTelegramService(const std::string& home) {
  const std::string unit = home + "/.config/systemd/user/telegram-channel.service";
  // The unit file is the trigger for the whole clean-up, so once it has been unlinked later calls
  // stop here and report no change.
  if (::access(unit.c_str(), F_OK) != 0) return false;
  // Stop and disable run while the unit file still exists; daemon-reload has to follow the unlink
  // so that systemd drops the definition it has loaded.
  systemctlUserCmd({"stop", "telegram-channel.service"});
  systemctlUserCmd({"disable", "telegram-channel.service"});
  ::unlink(unit.c_str());
  ::unlink((home + "/.local/bin/telegram-channel-start").c_str());
  ::unlink("/tmp/telegram-stdin-fifo");
  systemctlUserCmd({"daemon-reload"});
  return true;
}

// Flattens allowFrom into unique id strings when it contains objects. For example ["1",
// {"senderId": "2", "chatId": "3"}, {"chatId": "1"}] becomes ["1", "2"]. A missing file and an
// absent or empty list need no repair and give false.
bool ensureAccessJSONSchema(const std::string& home) {
  const std::string path = clAccessJSONPath(home);
  auto raw = base::tryReadFile(path);
  if (!raw) return false;
  nlohmann::json tree;
  try {
    tree = base::parseJSON(*raw, base::JsonNumbers::Exact);
  } catch (const std::exception&) {
    wrapError("parse access.json", std::current_exception());
  }
  if (!tree.is_object()) throw Error("parse access.json: not a JSON object");
  auto it = tree.find("allowFrom");
  if (it == tree.end() || !it->is_array() || it->empty()) return false;
  nlohmann::json fixed = nlohmann::json::array();
  bool sawObject = false;
  // Keeps first-seen order and drops repeats. Every element of fixed enters through this lambda as
  // a string, so the get below can't meet another type.
  auto add = [&](const std::string& id) {
    for (const auto& v : fixed) {
      if (v.get<std::string>() == id) return;
    }
    fixed.push_back(id);
  };
  for (const auto& el : *it) {
    if (el.is_string()) {
      add(el.get<std::string>());
    } else if (el.is_object()) {
      sawObject = true;
      // senderId takes precedence over chatId, and the break keeps it to one id per object. An
      // object with neither as a non-empty string adds nothing to the new list.
      for (const char* key : {"senderId", "chatId"}) {
        auto v = el.find(key);
        if (v != el.end() && v->is_string() && !v->get<std::string>().empty()) {
          add(v->get<std::string>());
          break;
        }
      }
    }
  }
  // A list without objects is left as it is, even with repeats in it. After one rewrite the list
  // holds only strings, so later runs end here and cause no further restart.
  if (!sawObject) return false;
  *it = fixed;
  std::string text;
  try {
    text = encodeTree(tree);
  } catch (const std::exception&) {
    wrapError("marshal access.json", std::current_exception());
  }
  try {
    base::atomicWrite(path, text, 0644, {.keepExistingMode = true, .fsync = false});
  } catch (const std::exception&) {
    wrapError("write access.json", std::current_exception());
  }
  return true;
}

// Each repair has its own try, so a failure in one does not keep the others from running, and
// changed can be true while errors is not empty. A note is added only when a repair returns true.
ClaudeCodeTelegramFix ensureClaudeCodeTelegram(const std::string& home) {
  ClaudeCodeTelegramFix fix;
  struct Repair {
    const char* note;
    const char* prefix;
    bool (*run)(const std::string&);
  };
  const Repair repairs[] = {
      {"enabled telegram plugin in settings.json", "enable-plugin: ", ensureTelegramPluginEnabled},
      {"removed legacy telegram-channel.service", "legacy-service: ", ensureNoLegacyTelegramService},
      {"repaired access.json allowlist schema", "access-schema: ", ensureAccessJSONSchema},
  };
  for (const Repair& r : repairs) {
    try {
      if (r.run(home)) {
        fix.changed = true;
        fix.notes.emplace_back(r.note);
      }
    } catch (const std::exception& e) {
      fix.errors.push_back(std::string(r.prefix) + e.what());
    }
  }
  return fix;
}

bool isClaudeCodeBox(const std::string& home) {
  // Tested first, so a leftover unit or .env without an executable does not make this a Claude
  // Code machine.
  if (resolveClaudeBin(home).empty()) return false;
  return ::access((home + "/.config/systemd/user/cl-watchdog.service").c_str(), F_OK) == 0 ||
         ::access(clEnvPath(home).c_str(), F_OK) == 0;
}

void healClaudeCodeTelegram(const std::function<void(const std::string&)>& log, const base::Clock& clock) {
  const char* homeEnv = std::getenv("HOME");
  if (!homeEnv || !*homeEnv) return;
  const std::string home = homeEnv;
  if (!isClaudeCodeBox(home)) return;
  auto scripts = ensureBundledScriptsCurrent(home);
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
  };
  if (!scripts.refreshed.empty()) {
    log("claude-code-scripts: refreshed [" + join(scripts.refreshed, ", ") + "] from embedded");
  } else if (!scripts.failures.empty()) {
    log("claude-code-scripts: FAILED — " + join(scripts.failures, "; "));
  }
  auto fix = ensureClaudeCodeTelegram(home);
  for (const auto& e : fix.errors) log("claude-code-telegram: FAILED — " + e);
  // Only configuration fixes lead to a restart. Refreshed launcher scripts alone end here, with
  // the session undisturbed.
  if (!fix.changed) return;
  log("claude-code-telegram: applied fixes [" + join(fix.notes, "; ") + "]");
  // The repairs are finished by this point, so the restarted session reads the new files. When no
  // session exists none is started.
  if (tmuxHasSession(std::string(kClSession))) {
    log("claude-code-telegram: restarting cl session to load fixed config");
    restartSession(home, clock);
  } else {
    log("claude-code-telegram: no cl session running — fixes take effect on next start");
  }
}

// ---- Process tree ----------------------------------------------------------------------------------

std::vector<int> pgrepPids(const std::string& pattern) {
  std::vector<int> pids;
  std::string out;
  // A pgrep that can't be run looks the same as one with no match: both give an empty list, so
  // callers see "not running" rather than an error.
  try {
    base::RunOptions opts;
    opts.err = base::Stdio::Null;
    auto r = base::run({"pgrep", "-f", pattern}, opts);
    out = r.out;
  } catch (const std::exception&) {
    return pids;
  }
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    // The parse must reach the end of the word, so "12" is taken and "12x" is skipped.
    if (end && *end == '\0' && !word.empty()) pids.push_back(static_cast<int>(v));
  }
  return pids;
}

int readPPID(int pid) {
  auto stat = base::tryReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // The command name stands in parentheses and may itself hold spaces or a closing one, so parsing
  // starts after the last ')'. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
  auto close = stat->rfind(')');
  // substr throws when its start lies past the end. A start exactly at the end gives an empty
  // text, and the extraction below then fails into -1.
  if (close == std::string::npos || close + 2 > stat->size()) return -1;
  std::istringstream in(stat->substr(close + 2));
  std::string state;
  int ppid = -1;
  if (!(in >> state >> ppid)) return -1;
  return ppid;
}

// Climbs from each server through its parents and compares only those, not the server's own pid.
// With parents 50 to 40 to 30 and Claude at 30, the second step returns true. A climb ends at pid
// 1, at a parent below 1 (readPPID gives -1 for a process that has gone), or after 12 steps, and
// then the next server is tried.
bool serverHostedBy(const std::vector<int>& claudePids, const std::vector<int>& serverPids,
                    const std::function<int(int)>& parentOf) {
  if (claudePids.empty()) return false;
  for (int server : serverPids) {
    int cur = server;
    for (int step = 0; step < 12 && cur > 1; ++step) {
      int parent = parentOf(cur);
      if (parent < 1) break;
      for (int c : claudePids) {
        if (parent == c) return true;
      }
      cur = parent;
    }
  }
  return false;
}

bool claudeChannelServerHosted() {
  auto claude = pgrepPids("claude --channels");
  if (claude.empty()) return false;
  // Asking for ancestry, not just a matching name, keeps a bun server started by something else
  // from counting as hosted.
  return serverHostedBy(claude, pgrepPids("bun server.ts"), readPPID);
}

}  // namespace vandu::claude_code
