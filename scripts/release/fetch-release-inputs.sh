#!/usr/bin/env bash
# Fetches, once per machine, what the release executable is built from, all from Debian's own
# archive: the source packages of the libraries built for the release (scripts/release/
# build-deps.sh) and a minimal Debian 11 root whose glibc 2.31 the release links against.
# Run by `scripts/install-deps.sh --release`, as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/release/common.sh
. "$here/common.sh"
cache=$(release_cache_dir)
mkdir -p "$cache/src"

# Source packages: Debian's source index for the suites the machine already uses.
list=/etc/apt/sources.list.d/vandu-release-src.sources
if [ ! -f "$list" ]; then
  cat >"$list" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt-get update -qq
fi
want=()
for pv in curl="$CURL_VERSION" libarchive="$LIBARCHIVE_VERSION" poppler="$POPPLER_VERSION" fmtlib="$FMT_VERSION"; do
  pkg=${pv%%=*} ver=${pv#*=}
  [ -f "$cache/src/${pkg}_${ver#*:}.dsc" ] || want+=("$pv")
done
if [ ${#want[@]} -gt 0 ]; then
  echo "install-deps: fetching source packages ${want[*]}" >&2
  (cd "$cache/src" && apt-get source --download-only -qq "${want[@]}")
fi

# The glibc 2.31 root: Debian 11's minimal system with the C library's development files.
root=$(release_sysroot_dir)
if [ ! -f "$root/.complete" ]; then
  echo "install-deps: making the Debian $RELEASE_SYSROOT_SUITE root $root (a few minutes)" >&2
  rm -rf "$root.staging"
  debootstrap --variant=minbase --include=libc6-dev,linux-libc-dev "$RELEASE_SYSROOT_SUITE" \
    "$root.staging" "$RELEASE_DEBIAN_MIRROR" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
  touch "$root.staging/.complete"
  rm -rf "$root"
  mv "$root.staging" "$root"
fi
