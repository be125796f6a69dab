#!/usr/bin/env bash
# Makes, once per machine, the minimal Debian 11 root (glibc 2.31, the oldest glibc the release
# supports): `debootstrap --variant=minbase` with ca-certificates and nothing else. The release
# tests run the executable inside it, and the release build takes glibc's own packages from the
# archives debootstrap leaves in it (scripts/release/fetch-release-inputs.sh). Prints its path.
#
#   scripts/release/debian-root.sh [CACHE_DIR]    (the release cache by default)
#
# Parallel callers wait on a lock; the root is made in a staging folder and renamed into place.
# A mirror that cannot be reached fails within a minute, naming the mirror; debootstrap as a
# whole is given 20 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/release/common.sh
. "$here/common.sh"
cache=${1:-$(release_cache_dir)}
root=$cache/$RELEASE_ROOT_NAME
mkdir -p "$cache"
exec 9>"$root.lock"
flock 9
if [ ! -f "$root/.complete" ]; then
  check_debian_mirror "$RELEASE_DEBIAN_MIRROR" "dists/$RELEASE_SUITE/InRelease"
  rm -rf "$root.staging"
  echo "release: making the minimal Debian $RELEASE_SUITE root $root" >&2
  if ! timeout 1200 debootstrap --variant=minbase --include=ca-certificates "$RELEASE_SUITE" "$root.staging" \
    "$RELEASE_DEBIAN_MIRROR" >"$root.log" 2>&1; then
    echo "release: debootstrap of $RELEASE_SUITE from $RELEASE_DEBIAN_MIRROR failed or timed out; the last lines of $root.log:" >&2
    tail -20 "$root.log" >&2
    exit 1
  fi
  touch "$root.staging/.complete"
  rm -rf "$root"
  mv "$root.staging" "$root"
fi
echo "$root"
