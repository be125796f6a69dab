#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: "!clear" (typed, or sent from Telegram) restarts the
# session with a fresh conversation through cl-clear, which reports to the Telegram chat. The
# prompt itself never reaches Claude Code. Always exits 0.
set -u
_cl_self=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=cl-lib.sh
. "$(dirname "$_cl_self")/cl-lib.sh"
LOG="$HOME/.claude/channels/telegram/clear-hook.log"

cl_hook_read clear alone
cl_hook_unless_match clear "$LOG"

if [ "$CL_HOOK_ARGS" = bare ]; then
  cl_hook_log "$LOG" "match: bare !clear" "$CL_HOOK_INPUT"
else
  cl_hook_log "$LOG" "match: telegram !clear (chat_id=${CL_HOOK_CHAT:-unknown})" "$CL_HOOK_INPUT"
fi
setsid -f nohup "$HOME/.local/bin/cl-clear" ${CL_HOOK_CHAT:+"$CL_HOOK_CHAT"} </dev/null >/dev/null 2>&1
cl_hook_block "!clear triggered — restarting session"
