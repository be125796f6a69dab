#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: "!clear" (typed, or sent from Telegram) restarts the
# session with a fresh conversation through cl-clear, which reports to the Telegram chat. The
# prompt itself never reaches Claude Code. Always exits 0.
set -u
TG_DIR="$HOME/.claude/channels/telegram"
LOG="$TG_DIR/clear-hook.log"

# One entry: "=== <time> | <summary> ===", at most 2000 bytes of detail, an empty line. The log
# is cut to its last 102400 bytes past 204800; a failed write is ignored.
hook_log() {
  {
    mkdir -p "$TG_DIR"
    {
      printf '=== %s | %s ===\n' "$(date -Iseconds)" "$1"
      printf '%s' "$2" | head -c 2000
      printf '\n\n'
    } >>"$LOG"
    local size
    size=$(stat -c %s "$LOG")
    if [ "$size" -gt 204800 ]; then
      tail -c 102400 "$LOG" >"$LOG.cut" && mv -f "$LOG.cut" "$LOG"
    fi
  } 2>/dev/null || true
}

block() {
  printf '{"decision":"block","reason":"%s"}\n' "$1"
  exit 0
}

WORD=clear
# Reads the hook's JSON input and prints: the kind of prompt (match, miss or none), the
# Telegram chat id (may be empty), the arguments with white space collapsed, then the prompt.
PARSE='
import json, os, re, sys
trigger = "!" + sys.argv[1]
try:
    prompt = json.load(sys.stdin)["prompt"]
    if not isinstance(prompt, str):
        raise ValueError
except Exception:
    print("none")
    sys.exit(0)
chat, text, tg = "", prompt.strip(), False
for el in re.finditer(r"<channel\b([^>]*)>(.*?)</channel>", prompt, re.S):
    src = re.search(r"\bsource=\"([^\"]*)\"", el.group(1))
    if src and "telegram" in src.group(1):
        cid = re.search(r"\bchat_id=\"(-?[0-9]+)\"", el.group(1))
        chat = cid.group(1) if cid else ""
        text, tg = el.group(2).strip(), True
        break
kind, args = "none", ""
if re.sub(r"\s", "", prompt) == trigger:
    kind, args = "match", "bare"
elif tg and text == trigger:
    kind, args = "match", "telegram"
elif trigger in prompt:
    kind = "miss"
if kind == "match" and not chat:
    try:
        path = os.path.expanduser("~/.claude/channels/telegram/access.json")
        with open(path) as f:
            allow = json.load(f).get("allowFrom") or []
        if allow:
            chat = json.dumps(allow[0]).strip("\"")
    except Exception:
        pass
    if not re.fullmatch(r"-?[0-9]+", chat):
        chat = ""
print(kind)
print(chat)
print(args)
sys.stdout.write(prompt)
'

input=$(cat 2>/dev/null) || input=""
parsed=$(printf '%s' "$input" | python3 -c "$PARSE" "$WORD" 2>/dev/null) || parsed="none"
kind=$(printf '%s\n' "$parsed" | sed -n 1p)
chat_id=$(printf '%s\n' "$parsed" | sed -n 2p)
args=$(printf '%s\n' "$parsed" | sed -n 3p)
prompt=$(printf '%s\n' "$parsed" | sed -n '4,$p')

if [ "$kind" != match ]; then
  if [ "$kind" = miss ]; then
    hook_log "miss (contains !clear but did not match)" "$prompt"
  fi
  exit 0
fi
if [ "$args" = bare ]; then
  hook_log "match: bare !clear" "$input"
else
  hook_log "match: telegram !clear (chat_id=${chat_id:-unknown})" "$input"
fi
setsid -f nohup "$HOME/.local/bin/cl-clear" ${chat_id:+"$chat_id"} </dev/null >/dev/null 2>&1
block "!clear triggered — restarting session"
