#!/usr/bin/env bash
# UserPromptSubmit hook of Claude Code: a prompt "!model <name>" (typed, or sent from Telegram) is not passed to
# Claude Code; "/model <name>" is typed into the session a moment later instead. A missing or
# unknown name gets a usage reply, since a bare /model opens an interactive picker,
# and the Telegram chat is told. Always exits 0.
set -u
_cl_self=$(readlink -f "${BASH_SOURCE[0]}")
# shellcheck source=cl-lib.sh
. "$(dirname "$_cl_self")/cl-lib.sh"
LOG="$HOME/.claude/channels/telegram/model-hook.log"

if [ "${1:-}" = "--inject" ]; then
  cl_hook_inject "$2" "$3" "🧠"
  exit 0
fi

cl_hook_read model
cl_hook_unless_match model "$LOG"

NEED="!model needs a model name — a bare /model would open the interactive picker and hang the headless session"
model=${CL_HOOK_ARGS%% *}
model=${model,,}
case "$model" in
  default | best | fable | sonnet | opus | haiku | opusplan | "sonnet[1m]" | "opus[1m]") ;;
  "") cl_hook_reject model "$LOG" "🧠 Usage: !model <name> — e.g. opus, sonnet, haiku, opusplan, opus[1m], or a full id like claude-opus-4-8" "$NEED" ;;
  *)
    if ! [[ "$model" =~ ^claude-[a-z0-9][a-z0-9.-]*(\[1m\])?$ ]]; then
      cl_hook_reject model "$LOG" "🧠 Unknown model: ${model}. Try: opus, sonnet, haiku, opusplan, opus[1m], or a full id like claude-opus-4-8" "$NEED"
    fi
    ;;
esac

cl_hook_dispatch model "$LOG" "/model${model:+ $model}"
