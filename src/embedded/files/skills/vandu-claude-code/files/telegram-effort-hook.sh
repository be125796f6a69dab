#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: a prompt "!effort <level>" (typed, or sent from Telegram) is not passed to
# Claude Code; "/effort <level>" is typed into the session a moment later instead. A missing or
# unknown level gets a usage reply, since a bare /effort opens an interactive slider,
# and the Telegram chat is told. Always exits 0.
set -u
_cl_self=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=cl-lib.sh
. "$(dirname "$_cl_self")/cl-lib.sh"
LOG="$HOME/.claude/channels/telegram/effort-hook.log"

if [ "${1:-}" = "--inject" ]; then
  cl_hook_inject "$2" "$3" "⚙️"
  exit 0
fi

cl_hook_read effort
cl_hook_unless_match effort "$LOG"

NEED="!effort needs a valid level — a bare /effort would open the interactive slider and hang the headless session"
level=${CL_HOOK_ARGS%% *}
level=${level,,}
levels="low, medium, high, xhigh, max, ultracode, auto"
case "$level" in
  low | medium | high | xhigh | max | ultracode | auto) ;;
  "") cl_hook_reject effort "$LOG" "⚙️ Usage: !effort <level> — one of: $levels" "$NEED" ;;
  *) cl_hook_reject effort "$LOG" "⚙️ Unknown effort level: ${level}. Use one of: $levels" "$NEED" ;;
esac

cl_hook_dispatch effort "$LOG" "/effort${level:+ $level}"
