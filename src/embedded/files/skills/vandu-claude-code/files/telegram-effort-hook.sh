#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: a prompt "!effort <level>" (typed, or sent from Telegram) is not passed to
# Claude Code; "/effort <level>" is typed into the session a moment later instead. A missing or
# unknown level gets a usage reply, since a bare /effort opens an interactive slider,
# and the Telegram chat is told. Always exits 0.
set -u
SESSION="${CL_SESSION:-cl}"
TG_DIR="$HOME/.claude/channels/telegram"
ENV_FILE="$TG_DIR/.env"
LOG="$TG_DIR/effort-hook.log"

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

env_token() {
  local line
  line=$(grep -m1 -E '^[[:space:]]*TELEGRAM_BOT_TOKEN=' "$ENV_FILE" 2>/dev/null) || return 0
  line=${line#*TELEGRAM_BOT_TOKEN=}
  line="${line#"${line%%[![:space:]]*}"}"
  printf '%s' "${line%"${line##*[![:space:]]}"}"
}

# Telegram sendMessage with the session bot's token, which reaches curl on its standard input
# and never on a command line. A failed send is ignored.
tg_send() {
  local chat=$1 text=$2 token
  token=$(env_token)
  [ -n "$chat" ] && [ -n "$token" ] || return 0
  case "$token" in *[!A-Za-z0-9:_-]*) return 0 ;; esac
  printf 'url = "%s/bot%s/sendMessage"\n' "${VANDU_TELEGRAM_API_BASE:-https://api.telegram.org}" "$token" |
    curl -sS -m 10 -o /dev/null --config - --data-urlencode "chat_id=$chat" --data-urlencode "text=$text" \
      >/dev/null 2>&1 || true
}

block() {
  printf '{"decision":"block","reason":"%s"}\n' "$1"
  exit 0
}

# The detached job: waits until Claude Code has dropped the blocked prompt and sits at an idle
# input, types the command, and tells the Telegram chat.
if [ "${1:-}" = "--inject" ]; then
  cmd=$2 chat=$3
  sleep 2
  tmux send-keys -t "$SESSION" -l -- "$cmd" >/dev/null 2>&1
  sleep 0.4
  tmux send-keys -t "$SESSION" Enter >/dev/null 2>&1
  tg_send "$chat" "⚙️ Injected into the session: $cmd"
  exit 0
fi

WORD=effort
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
if text == trigger or (text.startswith(trigger) and text[len(trigger)] in " \n\t"):
    kind, args = "match", " ".join(text[len(trigger):].split())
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
    hook_log "miss (contains !effort but did not match)" "$prompt"
  fi
  exit 0
fi

NEED="!effort needs a valid level — a bare /effort would open the interactive slider and hang the headless session"
reject() {
  hook_log "reject: $1 chat_id=${chat_id:-unknown}" "$input"
  if [ -n "${CL_EFFORT_HOOK_DRYRUN:-}" ]; then
    printf 'DRYRUN reject reply=[%s] chat_id=[%s]\n' "$1" "$chat_id"
    exit 0
  fi
  tg_send "$chat_id" "$1"
  block "$2"
}
level=${args%% *}
level=${level,,}
levels="low, medium, high, xhigh, max, ultracode, auto"
case "$level" in
  low | medium | high | xhigh | max | ultracode | auto) ;;
  "") reject "⚙️ Usage: !effort <level> — one of: $levels" "$NEED" ;;
  *) reject "⚙️ Unknown effort level: ${level}. Use one of: $levels" "$NEED" ;;
esac

effort_cmd="/effort${level:+ $level}"
hook_log "match: effort_cmd=[$effort_cmd] chat_id=${chat_id:-unknown}" "$input"
if [ -n "${CL_EFFORT_HOOK_DRYRUN:-}" ]; then
  printf 'DRYRUN match effort_cmd=[%s] chat_id=[%s]\n' "$effort_cmd" "$chat_id"
  exit 0
fi
setsid -f nohup "$0" --inject "$effort_cmd" "$chat_id" </dev/null >/dev/null 2>&1
block "!effort intercepted — injecting the /effort command into the session"
