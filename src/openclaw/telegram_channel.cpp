/*
 * Runs the separate steps that connect a Telegram bot to OpenClaw and disconnect it again: they
 * edit openclaw.json and .env, call the openclaw program and start a bash script in the
 * background. A step turns its failures into a returned record of step name, status and detail
 * instead of passing the exception on. The steps share no memory and meet only in files, so order
 * matters: the tool progress step skips unless channels.telegram is already in openclaw.json,
 * which makes it a successor of the channel step. The config edits change a tree in memory and
 * write it back only when something has to change.
 */
#include "openclaw/telegram_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"


namespace vandu::openclaw {

namespace {

// stat follows symbolic links, so a link to a file counts and a dangling link does not. Only
// directories are refused; the execute permission is not looked at.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. For example it's becomes
// 'it'\''s', and an empty string becomes '', which is still one word.
std::string shellSingleQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// openclaw.json as a tree, or the step's error text.
std::optional<nlohmann::json> readConfig(const std::string& path, std::string& error) {
  // Reading and parsing have separate try blocks so that the error text tells an unreadable file
  // from a malformed one. `error` is set only when nullopt is returned.
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::exception& e) {
    error = std::string("read openclaw.json: ") + e.what();
    return std::nullopt;
  }
  try {
    return base::parseJSON(text, base::JsonNumbers::Exact);
  } catch (const std::exception& e) {
    error = std::string("parse openclaw.json: ") + e.what();
    return std::nullopt;
  }
}

// Writes the tree back (two-space indentation, keys sorted, <>& escaped, no final line break);
// the file keeps its permission. The error text or "".
std::string writeConfig(const std::string& path, const nlohmann::json& tree) {
  std::string text;
  // The whole text is built before the file is touched, so a tree that cannot be turned into text
  // leaves the file as it was.
  try {
    text = base::toJSONText(tree, {.indent = true});
  } catch (const std::exception& e) {
    return std::string("marshal: ") + e.what();
  }
  try {
    base::atomicWrite(path, text, 0600, {.keepExistingMode = true});
  } catch (const std::exception& e) {
    return std::string("write: ") + e.what();
  }
  return "";
}

}  // namespace

std::string findOpenclawBin(const std::string& home) {
  for (const std::string& p : {home + "/.npm-global/bin/openclaw", std::string("/usr/local/bin/openclaw"),
                               std::string("/usr/bin/openclaw")}) {
    if (isFile(p)) return p;
  }
  // lookPath reports a missing program by throwing; here that is an ordinary outcome, so it
  // becomes the empty string and the caller has to test for it.
  try {
    return base::lookPath("openclaw");
  } catch (const std::exception&) {
    return "";
  }
}

std::string telegramTokenFilePath(const std::string& home) {
  return home + "/.openclaw/credentials/telegram-bot-token";
}

std::string pairingWatcherScriptPath(const std::string& home) { return home + "/.openclaw/telegram-pairing-watcher.sh"; }

chatSetupStep ensureTelegramPluginAllowed(const std::string& configPath) {
  chatSetupStep step{"plugins_allow", "", ""};
  std::string error;
  auto tree = readConfig(configPath, error);
  if (!tree) return {step.Name, "error", error};
  // Each level that is missing or has the wrong type is replaced by an empty container, because
  // operator[] on a string or number would throw. For example {"plugins":{"allow":"x"}} ends as
  // {"plugins":{"allow":["telegram"]}}, while other keys beside them stay.
  if (!tree->is_object()) *tree = nlohmann::json::object();
  auto& plugins = (*tree)["plugins"];
  if (!plugins.is_object()) plugins = nlohmann::json::object();
  auto& allow = plugins["allow"];
  if (!allow.is_array()) allow = nlohmann::json::array();
  // Entries that are not strings are passed over and kept. Returning on a match comes before the
  // write, so running the step again adds no duplicate and leaves the file untouched.
  for (const auto& v : allow) {
    if (v.is_string() && v.get<std::string>() == "telegram") return {step.Name, "skip", "telegram already in plugins.allow"};
  }
  allow.push_back("telegram");
  if (auto err = writeConfig(configPath, *tree); !err.empty()) return {step.Name, "error", err};
  return {step.Name, "fixed", "added telegram to plugins.allow"};
}

chatSetupStep addTelegramChannel(const std::string& openclawBin, const std::string& home, const std::string& token) {
  const std::string name = "channels_add";
  const std::string tokenFile = telegramTokenFilePath(home);
  // The token file has to be complete before the command below starts, since the command is given
  // only its path. The directory is made first because the file is written inside it.
  try {
    base::ensureDir(home + "/.openclaw/credentials", 0700);
    base::atomicWrite(tokenFile, token + "\n", 0600);
  } catch (const std::exception& e) {
    return {name, "error", std::string("write token file: ") + e.what()};
  }
  // A command that cannot be started throws, and one that runs and fails returns a result that is
  // not ok. Both end up in runError, so one test below covers them; after a throw r.out is still
  // empty and the message carries the exception text alone.
  base::RunResult r;
  std::string runError;
  try {
    r = base::run({openclawBin, "channels", "add", "--channel", "telegram", "--token-file", tokenFile},
                  base::combinedOutput());
    if (!r.ok()) runError = r.statusText();
  } catch (const std::exception& e) {
    runError = e.what();
  }
  if (runError.empty()) return {name, "ok", "Telegram channel configured (dmPolicy=pairing)"};
  return {name, "error",
          fmt::format("openclaw channels add failed: {} — {}", runError, base::lastLines(base::trimSpace(r.out), 3))};
}

chatSetupStep ensureTelegramToolProgressFalse(const std::string& configPath) {
  const std::string name = "disable_tool_progress";
  std::string error;
  auto tree = readConfig(configPath, error);
  if (!tree) return {name, "error", error};
  // Unlike the plugin step, this one does not create the outer levels: without an existing
  // channels.telegram object there is no channel to adjust, and making one here would leave a
  // half-filled entry.
  auto* channels = tree->is_object() ? base::jsonMember(*tree, "channels") : nullptr;
  if (!channels || !channels->is_object()) return {name, "skip", "no channels block (telegram add must have failed)"};
  auto* telegram = base::jsonMember(*channels, "telegram");
  if (!telegram || !telegram->is_object()) return {name, "skip", "no channels.telegram block"};
  // From here down missing levels are created. operator[] adds a null for an absent key, which the
  // type test then turns into an object. These additions live only in memory until writeConfig, so
  // the skip below discards them.
  auto& streaming = (*telegram)["streaming"];
  if (!streaming.is_object()) streaming = nlohmann::json::object();
  auto& preview = streaming["preview"];
  if (!preview.is_object()) preview = nlohmann::json::object();
  // The test is for the key, not its value: true, false and even null all count as a choice
  // already made and are left alone.
  if (preview.contains("toolProgress")) return {name, "skip", "toolProgress already set; respecting operator value"};
  preview["toolProgress"] = false;
  if (auto err = writeConfig(configPath, *tree); !err.empty()) return {name, "error", err};
  return {name, "fixed", "channels.telegram.streaming.preview.toolProgress=false"};
}

// The script is joined from raw pieces with two values spliced in: the program path, quoted for
// the shell, and the default API address, whose closing brace begins the next piece. On each poll
// the Python part prints code, chat and count on three lines; line breaks inside the values become
// spaces so that sed picks the right line. With one request pending the code is approved, and a
// failed approval is tried again on the next poll. With two the code is blanked and the count
// logged once until it changes, while polling goes on.
std::string pairingWatcherScript(const std::string& openclawBin) {
  return R"SH(#!/usr/bin/env bash
# Approves OpenClaw's Telegram pairing request within ten minutes when it is the only one pending,
# so that the chat that writes to the bot becomes its paired owner, and tells that chat it is
# linked. With two or more pending nobody can tell the owner from a stranger who wrote too:
# none is approved (the owner approves the right code by hand).
# Written by `vandu setup telegram-channel`; the bot token comes in the environment.
set -u
OPENCLAW_BIN=)SH" + shellSingleQuote(openclawBin) +
         R"SH(
LOG="$HOME/.openclaw/telegram-pairing-watcher.log"
PAIRING="$HOME/.openclaw/credentials/telegram-pairing.json"
exec >>"$LOG" 2>&1 </dev/null

log() { printf '[%s] %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"; }

log "watcher pid=$$ started"
window="${VANDU_PAIRING_WINDOW_SECONDS:-600}"
pause="${VANDU_PAIRING_POLL_SECONDS:-2}"
api_base="${VANDU_TELEGRAM_API_BASE:-)SH" + std::string("https://") + buildinfo::TelegramAPIHost + R"SH(}"
deadline=$(( $(date +%s) + window ))

while [ "$(date +%s)" -lt "$deadline" ]; do
  if [ -s "$PAIRING" ]; then
    first=$(python3 - "$PAIRING" <<'PY'
import json, sys
code = chat = ""
pending = 0
try:
    with open(sys.argv[1]) as f:
        requests = json.load(f).get("requests") or []
    if isinstance(requests, list):
        pending = len(requests)
        if pending == 1 and isinstance(requests[0], dict):
            code = requests[0].get("code")
            chat = requests[0].get("id")
            code = "" if code is None else str(code)
            chat = "" if chat is None else str(chat)
except Exception:
    pass
print(code.replace("\n", " "))
print(chat.replace("\n", " "))
print(pending)
PY
)
    code=$(printf '%s\n' "$first" | sed -n 1p)
    chat=$(printf '%s\n' "$first" | sed -n 2p)
    pending=$(printf '%s\n' "$first" | sed -n 3p)
    if [ "${pending:-0}" -gt 1 ] 2>/dev/null; then
      if [ "$pending" != "${reported:-}" ]; then
        log "$pending pairing requests pending; approving none (cannot tell the owner's) — approve by hand: openclaw pairing approve telegram <code>"
        reported=$pending
      fi
      code=""
    fi
    if [ -n "$code" ]; then
      log "approving code=$code chat=$chat"
      if "$OPENCLAW_BIN" pairing approve telegram "$code"; then
        log "pairing approved"
        if [ -n "$chat" ]; then
          # The address holds the token: curl reads it from its standard input, not argv.
          if printf 'url = "%s/bot%s/sendMessage"\n' "$api_base" "${VANDU_PAIRING_BOT_TOKEN:-}" |
            curl -K - -sS -f -m 8 -o /dev/null \
              --data-urlencode "chat_id=$chat" \
              --data-urlencode "text=You're linked. Send any message here and I'll reply."; then
            log "telegram confirm sent to chat=$chat"
          else
            log "telegram sendMessage failed (curl)"
          fi
        fi
        log "watcher exiting normally"
        exit 0
      else
        log "approve failed; will retry"
      fi
    fi
  fi
  sleep "$pause"
done
log "watcher timed out after 10 min without a pairing request"
)SH";
}

chatSetupStep spawnPairingWatcher(const std::string& home, const std::string& token, const std::string& openclawBin) {
  const std::string name = "pairing_watcher";
  const std::string script = pairingWatcherScriptPath(home);
  // The script is written anew on each call, so a changed openclaw path takes effect with the next
  // watcher. It must be in place before the spawn below, which passes bash its path.
  try {
    base::atomicWrite(script, pairingWatcherScript(openclawBin), 0700);
    ::chmod(script.c_str(), 0700);
  } catch (const std::exception& e) {
    return {name, "error", std::string("write watcher script: ") + e.what()};
  }

  std::vector<std::string> argv;
  std::string setsid;
  // setsid puts the watcher in a session of its own, away from the caller's terminal. Where it is
  // not installed, nohup alone still makes the watcher ignore the hangup signal, so its absence is
  // no error.
  try {
    setsid = base::lookPath("setsid");
  } catch (const std::exception&) {
  }
  if (!setsid.empty()) argv = {setsid, "nohup", "bash", script};
  else argv = {"nohup", "bash", script};

  // The watcher's environment: ours with the token added.
  base::SpawnSpec spec;
  spec.argv = argv;
  // nohup is given as a bare name in the fallback form, so the program has to be found through the
  // search path.
  spec.searchPath = true;
  spec.setEnv = {std::string(kWatcherTokenEnv) + "=" + token};
  pid_t pid = 0;
  try {
    pid = base::spawnProcess(spec);
  } catch (const std::exception& e) {
    return {name, "error", std::string("spawn watcher: ") + e.what()};
  }
  // "ok" means only that the process was started. Whether a pairing is approved shows later in the
  // log file, since nothing here waits for the watcher.
  return {name, "ok",
          fmt::format("watcher pid={} (10 min window; logs: ~/.openclaw/telegram-pairing-watcher.log)", pid)};
}

// The token file is deleted whether or not the command succeeded, and the result of unlink is
// ignored, so an absent file does not matter. The outcome of the command alone decides the status.
chatSetupStep removeTelegramChannel(const std::string& openclawBin, const std::string& home) {
  const std::string name = "channels_remove";
  base::RunResult r;
  std::string runError;
  try {
    r = base::run({openclawBin, "channels", "remove", "--channel", "telegram"}, base::combinedOutput());
    if (!r.ok()) runError = r.statusText();
  } catch (const std::exception& e) {
    runError = e.what();
  }
  ::unlink(telegramTokenFilePath(home).c_str());
  const std::string out(base::trimSpace(r.out));
  if (runError.empty()) return {name, "ok", "Telegram channel removed"};
  // Reached only after a failed run: these phrases in the output mean there was nothing to remove,
  // so disconnecting twice reports a skip instead of an error.
  if (out.find("not found") != std::string::npos || out.find("not configured") != std::string::npos ||
      out.find("no channel") != std::string::npos) {
    return {name, "skip", "Telegram channel not configured"};
  }
  return {name, "error", fmt::format("openclaw channels remove failed: {} — {}", runError, base::lastLines(out, 3))};
}

chatSetupStep clearTelegramEnv(const std::string& home) {
  const std::string name = "clear_env";
  const std::string path = home + "/.openclaw/.env";
  std::optional<std::string> text;
  try {
    text = base::readFileIfExists(path);
  } catch (const std::exception& e) {
    return {name, "error", std::string("read .env: ") + e.what()};
  }
  // The optional keeps a missing file apart from an empty one: an empty file goes on, yields one
  // empty line and ends in the skip below.
  if (!text) return {name, "skip", ".env does not exist"};
  std::vector<std::string> kept;
  bool dropped = false;
  std::size_t start = 0;
  // Splits at line breaks and also keeps the piece after the last one, which is empty when the
  // text ends in a line break. Joining the pieces again therefore restores the ending:
  // "A=1\nTELEGRAM_BOT_TOKEN=x\nB=2\n" becomes "A=1\nB=2\n". The match is exact from the first
  // column, so an indented line or one starting with "export " stays.
  for (;;) {
    auto nl = text->find('\n', start);
    std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.rfind("TELEGRAM_BOT_TOKEN=", 0) == 0) dropped = true;
    else kept.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Without a match the file is not rewritten at all.
  if (!dropped) return {name, "skip", "TELEGRAM_BOT_TOKEN not in .env"};
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += "\n";
    out += kept[i];
  }
  try {
    base::atomicWrite(path, out, 0600, {.keepExistingMode = true});
  } catch (const std::exception& e) {
    return {name, "error", std::string("write .env: ") + e.what()};
  }
  return {name, "ok", "removed TELEGRAM_BOT_TOKEN from .env"};
}

}  // namespace vandu::openclaw
