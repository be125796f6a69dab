#!/usr/bin/env bash
# Runs one long set-up step of the test bench (an install, a download, a build) so that a slow
# machine or registry is told apart from a hang: a progress line every 30 s, and, with
# --retries N, up to N more tries after a failure (a network step), after 15 s, 45 s, 120 s.
#
#   scripts/bench-step.sh [--retries N] LABEL -- COMMAND [ARGS…]
set -uo pipefail

retries=0
if [ "${1:-}" = "--retries" ]; then retries=${2:?count}; shift 2; fi
label=${1:?label}
shift
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: bench-step.sh [--retries N] LABEL -- COMMAND [ARGS…]" >&2; exit 2; }

pauses=(15 45 120)
start=$SECONDS
attempt=0
while :; do
  "$@" &
  pid=$!
  (
    while sleep 30; do
      kill -0 "$pid" 2>/dev/null || exit 0
      echo "[bench] $label: still running after $((SECONDS - start)) s" >&2
    done
  ) &
  ticker=$!
  wait "$pid"
  rc=$?
  kill "$ticker" 2>/dev/null
  wait "$ticker" 2>/dev/null
  if [ $rc -eq 0 ]; then
    echo "[bench] $label: done in $((SECONDS - start)) s" >&2
    exit 0
  fi
  if [ $attempt -ge "$retries" ]; then
    echo "[bench] $label: failed (exit $rc) after $((SECONDS - start)) s" >&2
    exit $rc
  fi
  pause=${pauses[$attempt]:-120}
  attempt=$((attempt + 1))
  echo "[bench] $label: failed (exit $rc); trying again in $pause s" >&2
  sleep "$pause"
done
