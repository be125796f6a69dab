#!/usr/bin/env bash
# Makes, once per machine, the minimal Debian root the release executable is tried in: Debian 11
# (glibc 2.31, the oldest glibc the release supports) from `debootstrap --variant=minbase` with
# ca-certificates and nothing else. Prints the root's path.
#
#   tests/release/minimal-root.sh CACHE_DIR
#
# Parallel callers wait on a lock; the root is made in a staging folder and renamed into place.
set -euo pipefail
cache=${1:?test cache folder}
root=$cache/debian-bullseye-minbase
mkdir -p "$cache"
exec 9>"$cache/debian-bullseye-minbase.lock"
flock 9
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root.staging"
  debootstrap --variant=minbase --include=ca-certificates bullseye "$root.staging" \
    "${VANDU_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$cache/debian-bullseye-minbase.log" 2>&1 ||
    { tail -20 "$cache/debian-bullseye-minbase.log" >&2; exit 1; }
  touch "$root.staging/.complete"
  rm -rf "$root"
  mv "$root.staging" "$root"
fi
echo "$root"
