#!/usr/bin/env bash
# The user's recent AI requests as a JSON array on standard output, newest first; "[]" when there
# are none. Extra arguments go to `vandu ai-requests` (e.g. --instance <id>).
# Usage: bash list.sh [--instance <id>]
set -euo pipefail

vandu_bin() {
  if [ -n "${VANDU_BIN:-}" ]; then
    printf '%s\n' "$VANDU_BIN"
  elif [ -x "$HOME/.local/bin/vandu" ]; then
    printf '%s\n' "$HOME/.local/bin/vandu"
  else
    printf '%s\n' vandu
  fi
}

vandu=$(vandu_bin)
out=$("$vandu" ai-requests -o json "$@")

# With no requests the command prints a plain sentence even in JSON mode.
trimmed=$(printf '%s' "$out" | tr -d '[:space:]')
if [ -z "$trimmed" ] || [ "$(printf '%s' "$out" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')" = "No AI requests found." ]; then
  printf '[]\n'
else
  printf '%s\n' "$out"
fi
