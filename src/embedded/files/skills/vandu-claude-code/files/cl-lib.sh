# shellcheck shell=bash
# Shared routines of cl, cl-clear, cl-watchdog and the prompt hooks: the search path, the
# session's name, working folder and command, the trust flag in ~/.claude.json, the Telegram
# plugin's bun servers, the restart of the session, and the hooks' parsing, logging and typing of
# commands. Read in with `.`; defines functions and sets PATH, nothing else.

BUN_INSTALL="${BUN_INSTALL:-$HOME/.bun}"
export BUN_INSTALL
for _cl_dir in "$HOME/.npm-global/bin" "$HOME/.local/bin" "$BUN_INSTALL/bin"; do
  case ":$PATH:" in
    *":$_cl_dir:"*) ;;
    *) PATH="$_cl_dir:$PATH" ;;
  esac
done
unset _cl_dir
export PATH

CL_ENV_FILE="$HOME/.claude/channels/telegram/.env"

cl_session() {
  printf '%s\n' "${CL_SESSION:-cl}"
}

# Marks a folder as trusted in ~/.claude.json so that Claude Code does not stop at its trust
# dialog. A file that is not a JSON object is kept as ~/.claude.json.bak and replaced by a fresh
# object; a flag that is already set leaves the file alone.
cl_set_trust() {
  python3 - "$1" "$HOME/.claude.json" <<'PY' >/dev/null 2>&1 || true
import json, os, sys

folder, path = sys.argv[1], sys.argv[2]
raw = None
try:
    with open(path, "rb") as f:
        raw = f.read()
except FileNotFoundError:
    pass
data = {}
if raw is not None:
    try:
        data = json.loads(raw)
    except ValueError:
        data = None
    if not isinstance(data, dict):
        with open(path + ".bak", "wb") as f:
            f.write(raw)
        data = {}
projects = data.get("projects")
if not isinstance(projects, dict):
    projects = {}
    data["projects"] = projects
entry = projects.get(folder)
if not isinstance(entry, dict):
    entry = {}
    projects[folder] = entry
if entry.get("hasTrustDialogAccepted") is True:
    sys.exit(0)
entry["hasTrustDialogAccepted"] = True
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(data, f, indent=2)
if raw is not None:
    try:
        os.chmod(tmp, os.stat(path).st_mode & 0o7777)
    except OSError:
        pass
os.replace(tmp, path)
PY
}

cl_resolve_workdir() {
  if [ -n "${CL_WORKDIR:-}" ]; then
    printf '%s\n' "$CL_WORKDIR"
  elif [ -d "$HOME/workspace/${CL_WORKSPACE:-vandu}" ]; then
    printf '%s\n' "$HOME/workspace/${CL_WORKSPACE:-vandu}"
  elif [ -d "$HOME/workspace" ]; then
    printf '%s\n' "$HOME/workspace"
  else
    printf '%s\n' "$HOME"
  fi
}

# The shell text the session runs. TELEGRAM_BOT_TOKEN is unset first: the gateway places its own
# bot token in the user manager's environment, and an inherited one would make the Telegram
# plugin ignore .env and poll the gateway's bot (Telegram then answers 409 Conflict to one of
# the two pollers).
cl_command() {
  if [ -n "${CL_COMMAND:-}" ]; then
    printf '%s\n' "$CL_COMMAND"
    return 0
  fi
  local dir env_file path_dirs
  dir=$(printf '%q' "$1")
  env_file=$(printf '%q' "$CL_ENV_FILE")
  path_dirs=$(printf '%q:%q:%q' "$HOME/.bun/bin" "$HOME/.local/bin" "$HOME/.npm-global/bin")
  # shellcheck disable=SC2016 # $PATH is expanded by the session's shell, not here
  printf 'cd %s && unset TELEGRAM_BOT_TOKEN && if [ -f %s ]; then set -a; . %s; set +a; fi && export PATH=%s:$PATH && exec claude --channels plugin:telegram@claude-plugins-official --dangerously-skip-permissions\n' \
    "$dir" "$env_file" "$env_file" "$path_dirs"
}

cl_trim() {
  local s=$1
  s="${s#"${s%%[![:space:]]*}"}"
  s="${s%"${s##*[![:space:]]}"}"
  printf '%s' "$s"
}

cl_env_token() {
  [ -f "$CL_ENV_FILE" ] || return 0
  local line
  line=$(grep -m1 -E '^[[:space:]]*TELEGRAM_BOT_TOKEN=' "$CL_ENV_FILE" 2>/dev/null) || return 0
  cl_trim "${line#*TELEGRAM_BOT_TOKEN=}"
}

cl_proc_env_token() {
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n 's/^TELEGRAM_BOT_TOKEN=//p' | head -n 1
}

cl_live_token() {
  local pid
  pid=$(pgrep -f 'bun server.ts' 2>/dev/null | head -n 1)
  [ -n "$pid" ] || return 0
  cl_proc_env_token "$pid"
}

cl_pane_pid() {
  tmux list-panes -t "$(cl_session)" -F '#{pane_pid}' 2>/dev/null | head -n 1
}

cl_plugin_pids() {
  local pid
  for pid in $(pgrep -f 'bun server.ts' 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q '^TELEGRAM_BOT_TOKEN='; then
      printf '%s\n' "$pid"
    fi
  done
}

cl_ppid() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  printf '%s\n' "${2:-0}"
}

cl_is_descendant_of() {
  local pid=$1 ancestor=$2 i
  for ((i = 0; i < 64; i++)); do
    pid=$(cl_ppid "$pid") || return 1
    [ "$pid" -le 1 ] 2>/dev/null && return 1
    [ "$pid" = "$ancestor" ] && return 0
  done
  return 1
}

cl_plugin_alive() {
  local pane pid
  pane=$(cl_pane_pid)
  [ -n "$pane" ] || return 1
  for pid in $(cl_plugin_pids); do
    cl_is_descendant_of "$pid" "$pane" && return 0
  done
  return 1
}

cl_kill_orphan_plugins() {
  local pane pid
  pane=$(cl_pane_pid)
  for pid in $(cl_plugin_pids); do
    if [ -z "$pane" ] || ! cl_is_descendant_of "$pid" "$pane"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}

cl_token_drifted() {
  local env_token live_token
  env_token=$(cl_env_token)
  live_token=$(cl_live_token)
  [ -n "$env_token" ] && [ -n "$live_token" ] && [ "$env_token" != "$live_token" ]
}

cl_ensure_detached() {
  local session dir
  session=$(cl_session)
  tmux has-session -t "$session" 2>/dev/null && return 0
  dir=$(cl_resolve_workdir)
  cl_set_trust "$dir"
  tmux new-session -d -s "$session" -c "$dir" "$(cl_command "$dir")" 2>/dev/null
  tmux has-session -t "$session" 2>/dev/null
}

# Restarts Claude Code inside the existing window (respawn-window -k), so the tmux server never
# exits between two steps; a new detached session when there is none. Up to five tries.
cl_restart() {
  local session dir attempt
  session=$(cl_session)
  dir=$(cl_resolve_workdir)
  cl_set_trust "$dir"
  for attempt in 1 2 3 4 5; do
    if tmux has-session -t "$session" 2>/dev/null; then
      tmux respawn-window -k -t "$session" -c "$dir" "$(cl_command "$dir")" 2>/dev/null
    else
      tmux new-session -d -s "$session" -c "$dir" "$(cl_command "$dir")" 2>/dev/null
    fi
    tmux has-session -t "$session" 2>/dev/null && return 0
    sleep "$attempt"
  done
  return 1
}

# Cuts a log to its last 102400 bytes once it has grown past 204800.
cl_cap_log() {
  local file=$1 size
  size=$(stat -c %s "$file" 2>/dev/null) || return 0
  if [ "$size" -gt 204800 ]; then
    tail -c 102400 "$file" >"$file.cut" 2>/dev/null && mv -f "$file.cut" "$file" 2>/dev/null
  fi
  return 0
}

# Sends a Telegram message with the session bot's token; the token reaches curl through its
# standard input, never its command line. A failed send is ignored.
cl_telegram_send() {
  local chat=$1 text=$2 token base
  token=$(cl_env_token)
  [ -n "$chat" ] && [ -n "$token" ] || return 0
  case "$token" in *[!A-Za-z0-9:_-]*) return 0 ;; esac
  base="${VANDU_TELEGRAM_API_BASE:-https://api.telegram.org}"
  printf 'url = "%s/bot%s/sendMessage"\n' "$base" "$token" |
    curl -sS -m 10 -o /dev/null --config - --data-urlencode "chat_id=$chat" --data-urlencode "text=$text" \
      >/dev/null 2>&1 || true
}

# ---- The prompt hooks -----------------------------------------------------------------------
# UserPromptSubmit hooks (telegram-<word>-hook.sh) that take a prompt "!<word> <arguments>",
# typed or sent from Telegram, away from Claude Code and type "/<word> <arguments>" into the
# session a moment later instead.

# Appends one entry to a hook's log: "=== <time> | <summary> ===", at most 2000 bytes of
# detail, an empty line; the log is capped as above. A failed write is ignored.
cl_hook_log() {
  local log=$1
  {
    mkdir -p "$(dirname "$log")"
    {
      printf '=== %s | %s ===\n' "$(date -Iseconds)" "$2"
      printf '%s' "$3" | head -c 2000
      printf '\n\n'
    } >>"$log"
  } 2>/dev/null || true
  cl_cap_log "$log"
}

# Answers Claude Code that the prompt is not passed on, saying why, and ends the hook.
cl_hook_block() {
  printf '{"decision":"block","reason":"%s"}\n' "$1"
  exit 0
}

# The detached job: waits until Claude Code has dropped the blocked prompt and sits at an idle
# input, types the command, and tells the Telegram chat (the message starts with `mark`).
cl_hook_inject() {
  local cmd=$1 chat=$2 mark=$3
  sleep 2
  tmux send-keys -t "$(cl_session)" -l -- "$cmd" >/dev/null 2>&1
  sleep 0.4
  tmux send-keys -t "$(cl_session)" Enter >/dev/null 2>&1
  cl_telegram_send "$chat" "$mark Injected into the session: $cmd"
}

# Reads the hook's JSON input from standard input and sets CL_HOOK_INPUT (the input),
# CL_HOOK_KIND (match: the prompt is "!<word> …"; miss: it mentions "!<word>" otherwise; none),
# CL_HOOK_CHAT (the Telegram chat id, from the channel tag or else the first allowed sender; may
# be empty), CL_HOOK_ARGS (the arguments, white space collapsed) and CL_HOOK_PROMPT.
# With a second argument "alone" the word takes no arguments: the prompt matches when it is
# "!<word>" once its white space is removed (CL_HOOK_ARGS "bare"), or when a Telegram message's
# text is exactly "!<word>" (CL_HOOK_ARGS "telegram").
cl_hook_read() {
  local parsed
  CL_HOOK_INPUT=$(cat 2>/dev/null) || CL_HOOK_INPUT=""
  parsed=$(printf '%s' "$CL_HOOK_INPUT" | python3 -c '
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
if sys.argv[2] == "alone":
    if re.sub(r"\s", "", prompt) == trigger:
        kind, args = "match", "bare"
    elif tg and text == trigger:
        kind, args = "match", "telegram"
elif text == trigger or (text.startswith(trigger) and text[len(trigger)] in " \n\t"):
    kind, args = "match", " ".join(text[len(trigger):].split())
if kind == "none" and trigger in prompt:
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
' "$1" "${2:-}" 2>/dev/null) || parsed="none"
  CL_HOOK_KIND=$(printf '%s\n' "$parsed" | sed -n 1p)
  CL_HOOK_CHAT=$(printf '%s\n' "$parsed" | sed -n 2p)
  # shellcheck disable=SC2034  # read by the hook that called this
  CL_HOOK_ARGS=$(printf '%s\n' "$parsed" | sed -n 3p)
  CL_HOOK_PROMPT=$(printf '%s\n' "$parsed" | sed -n '4,$p')
}

# Logs a prompt that mentions "!<word>" without matching, then ends the hook for anything but a
# match.
cl_hook_unless_match() {
  local word=$1 log=$2
  [ "$CL_HOOK_KIND" = match ] && return 0
  if [ "$CL_HOOK_KIND" = miss ]; then
    cl_hook_log "$log" "miss (contains !$word but did not match)" "$CL_HOOK_PROMPT"
  fi
  exit 0
}

# Answers a bad "!<word>" prompt: `reply` goes to the Telegram chat and the prompt is blocked
# with `reason` (with CL_<WORD>_HOOK_DRYRUN set, only printed).
cl_hook_reject() {
  local word=$1 log=$2 reply=$3 reason=$4 dry="CL_${1^^}_HOOK_DRYRUN"
  cl_hook_log "$log" "reject: $reply chat_id=${CL_HOOK_CHAT:-unknown}" "$CL_HOOK_INPUT"
  if [ -n "${!dry:-}" ]; then
    printf 'DRYRUN reject reply=[%s] chat_id=[%s]\n' "$reply" "$CL_HOOK_CHAT"
    exit 0
  fi
  cl_telegram_send "$CL_HOOK_CHAT" "$reply"
  cl_hook_block "$reason"
}

# Starts the detached job that types `cmd` (the hook is run again as "<hook> --inject CMD
# CHAT") and blocks the prompt; with CL_<WORD>_HOOK_DRYRUN set it only prints what it would do.
cl_hook_dispatch() {
  local word=$1 log=$2 cmd=$3 dry="CL_${1^^}_HOOK_DRYRUN"
  cl_hook_log "$log" "match: ${word}_cmd=[$cmd] chat_id=${CL_HOOK_CHAT:-unknown}" "$CL_HOOK_INPUT"
  if [ -n "${!dry:-}" ]; then
    printf 'DRYRUN match %s_cmd=[%s] chat_id=[%s]\n' "$word" "$cmd" "$CL_HOOK_CHAT"
    exit 0
  fi
  setsid -f nohup "$0" --inject "$cmd" "$CL_HOOK_CHAT" </dev/null >/dev/null 2>&1
  cl_hook_block "!$word intercepted — injecting the /$word command into the session"
}
