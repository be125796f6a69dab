#!/bin/sh
# Test sandbox launcher: runs a command in a private mount and network namespace, where /tmp is
# an empty tmpfs and the network has only the loopback interface, brought up. Code that uses
# fixed paths such as /tmp/openclaw or fixed ports such as 3080 is tested there without touching
# the machine's own /tmp or network.
#
#   sandbox.sh [--keep PATH]... [--cover DIR]... [--] COMMAND [ARG]...
#   sandbox.sh --hold [--keep PATH]... [--cover DIR]...
#
# --keep PATH  keeps a folder (or file) under /tmp visible inside at the same path, bound to the
#              real one (test homes, the build folder when it lies under /tmp).
# --cover DIR  hides an existing folder outside /tmp behind an empty tmpfs, so code that removes
#              or rewrites a fixed system folder (/usr/lib/node_modules/openclaw) meets an empty
#              one; a folder that does not exist is left alone (nothing is created outside).
# --hold       sets the sandbox up, prints "ready" and waits until stdin is closed; other
#              processes then join its namespaces (the test bench's long-lived Sandbox).
#
# Needs root (or the right to unshare), util-linux (unshare, mount) and iproute2 (ip).
set -eu

if [ "${1:-}" != "--inside" ]; then
  exec unshare --mount --net --propagation private -- /bin/sh "$0" --inside "$@"
fi
shift

hold=0
keeps=""
covers=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep)
      [ $# -ge 2 ] || { echo "sandbox.sh: --keep needs a path" >&2; exit 2; }
      keeps="$keeps$2
"
      shift 2 ;;
    --cover)
      [ $# -ge 2 ] || { echo "sandbox.sh: --cover needs a path" >&2; exit 2; }
      covers="$covers$2
"
      shift 2 ;;
    --hold) hold=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $hold = 0 ] && [ $# -eq 0 ]; then
  echo "usage: sandbox.sh [--keep PATH]... [--] COMMAND [ARG]... | sandbox.sh --hold [--keep PATH]..." >&2
  exit 2
fi

# Standing in the machine's /tmp keeps it reachable as "." after the tmpfs covers /tmp, so the
# kept paths can be bound from there (mount -c passes the relative source to the kernel as is).
cd /tmp
mount -t tmpfs -o mode=1777,size=256m sandbox-tmp /tmp
printf '%s' "$keeps" | while IFS= read -r keep; do
  case "$keep" in
    /tmp/?*) rel=${keep#/tmp/} ;;
    *) continue ;;
  esac
  if [ -d "./$rel" ]; then
    mkdir -p "/tmp/$rel"
  elif [ -e "./$rel" ]; then
    mkdir -p "$(dirname "/tmp/$rel")"
    : > "/tmp/$rel"
  else
    continue
  fi
  mount -c --bind "./$rel" "/tmp/$rel"
done
cd /
printf '%s' "$covers" | while IFS= read -r cover; do
  if [ -n "$cover" ] && [ -d "$cover" ]; then
    mount -t tmpfs -o mode=0755,size=16m sandbox-cover "$cover"
  fi
done

ip link set lo up

if [ $hold = 1 ]; then
  echo ready
  while read -r _; do :; done
  exit 0
fi
exec "$@"
