#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: a prompt "!loop <interval> <command>" (typed, or sent from Telegram) is not passed
# to Claude Code; "/loop <arguments>" is typed into the session a moment later instead,
# and the Telegram chat is told. Always exits 0.
set -u
_cl_self=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=cl-lib.sh
. "$(dirname "$_cl_self")/cl-lib.sh"
LOG="$HOME/.claude/channels/telegram/loop-hook.log"

if [ "${1:-}" = "--inject" ]; then
  cl_hook_inject "$2" "$3" "🔁"
  exit 0
fi

cl_hook_read loop
cl_hook_unless_match loop "$LOG"

cl_hook_dispatch loop "$LOG" "/loop${CL_HOOK_ARGS:+ $CL_HOOK_ARGS}"
