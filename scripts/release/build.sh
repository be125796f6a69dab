#!/usr/bin/env bash
# `make release`: builds BUILD_DIR/vandu-linux-amd64, the self-contained release executable.
#
#   scripts/release/build.sh BUILD_DIR JOBS
#
# Needs what `scripts/install-deps.sh --release` puts into the release cache (the glibc 2.31 root
# and Debian's source packages); builds the release libraries once (build-deps.sh), configures
# BUILD_DIR with -DVANDU_RELEASE=ON and the version, commit and date of this build, links, and
# refuses a result that needs more than glibc 2.31 (check-glibc.sh).
# VERSION, COMMIT and DATE in the environment override what is taken from git and the clock;
# RELEASE_OPT the optimisation level of vandu's own code (default -O2). RELEASE_REUSE names a build
# folder whose compiled module libraries are linked instead of compiling vandu's sources again (the
# test build inside `make test` links the release from the folder that runs the tests: the same
# code, the same headers, only the link differs).
set -euo pipefail

out=${1:?build folder}
jobs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/release/common.sh
. "$here/common.sh"

cache=$(release_cache_dir)
sysroot=$(release_sysroot_dir)
if [ ! -f "$sysroot/.complete" ]; then
  echo "release: no glibc 2.31 link root at $sysroot; run scripts/install-deps.sh --release" >&2
  exit 1
fi

if [ -z "${VERSION:-}" ]; then
  VERSION=$(git -C "$top" describe --tags --match 'v[0-9]*' --abbrev=0 2>/dev/null | sed 's/^v//' || true)
  VERSION=${VERSION:-0.0.0}
fi
COMMIT=${COMMIT:-$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)}
DATE=${DATE:-$(date -u +%Y-%m-%dT%H:%M:%SZ)}

# The libraries are built (or found in the cache) while vandu's own sources compile; the link
# waits for both. Each part's wall and processor time goes to standard error.
mkdir -p "$out"
deps=$("$here/build-deps.sh" --prefix "$cache")
"$here/build-deps.sh" "$cache" "$jobs" >"$out/build-deps.out" &
deps_pid=$!

# Optimised, without debug information: the result is stripped.
compiled=1
(
  t0=$SECONDS
  cmake -S "$top" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="${RELEASE_OPT:--O2} -DNDEBUG" \
    -DVANDU_RELEASE=ON -DVANDU_RELEASE_SYSROOT="$sysroot" -DVANDU_RELEASE_DEPS="$deps" \
    -DVANDU_VERSION="$VERSION" -DVANDU_COMMIT="$COMMIT" -DVANDU_DATE="$DATE" \
    -DVANDU_RELEASE_REUSE="${RELEASE_REUSE:-}" >/dev/null &&
    objects=$(ninja -C "$out" -t targets all | sed -n 's/^\(CMakeFiles\/vandu[^:]*\.o\): .*/\1/p') &&
    # Object files only: the module libraries' rules already name the libraries' archives.
    # shellcheck disable=SC2086
    ninja -C "$out" -j "$jobs" $objects || exit 1
  me=$BASHPID
  cpu=$(awk '{print $16 + $17}' "/proc/$me/stat")
  echo "release: compiling vandu took $((SECONDS - t0)) s, $((cpu / $(getconf CLK_TCK))) CPU s" >&2
) || compiled=0
if ! wait "$deps_pid"; then
  echo "release: building the libraries failed" >&2
  exit 1
fi
[ $compiled -eq 1 ] || exit 1
cmake --build "$out" -j "$jobs" --target vandu
cp "$out/vandu" "$out/vandu-linux-amd64.tmp"
mv "$out/vandu-linux-amd64.tmp" "$out/vandu-linux-amd64"
"$here/check-glibc.sh" "$out/vandu-linux-amd64"
echo "release: $out/vandu-linux-amd64 ($VERSION, $COMMIT, $DATE)"
