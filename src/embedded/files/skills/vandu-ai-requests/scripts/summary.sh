#!/usr/bin/env bash
# The user's AI spend over time: `vandu ai-usage` with the arguments given (default: the last
# 30 days by day). Prints the command's table, total and cache savings.
# Usage: bash summary.sh [--days N] [--from YYYY-MM-DD --to YYYY-MM-DD] [--period day|hour [--date YYYY-MM-DD]]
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
if [ "$#" -eq 0 ]; then
  set -- --days 30
fi
exec "$vandu" ai-usage "$@"
