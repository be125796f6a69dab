#!/usr/bin/env bash
# Fetches, once per machine, what the release executable is built from, all from Debian's own
# archive: the source packages of the libraries built for the release (scripts/release/
# build-deps.sh), the minimal Debian 11 root (scripts/release/debian-root.sh) and, taken from the
# packages that root was made of, the glibc 2.31 root the release links against.
# Run by `scripts/install-deps.sh --release`, as root. Network steps have time limits, and a
# mirror that cannot be reached fails with a message naming it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/release/common.sh
. "$here/common.sh"
cache=$(release_cache_dir)
mkdir -p "$cache/src"
# Through sudo the libraries are built later by the calling user, in the same cache.
if [ -n "${SUDO_UID:-}" ]; then chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$cache"; fi
exec 8>"$cache/fetch.lock"
flock 8
apt_net=(-o Acquire::http::Timeout=30 -o Acquire::Retries=2)

# Source packages: Debian's source index for the suites the machine already uses.
want=()
for pv in curl="$CURL_VERSION" libarchive="$LIBARCHIVE_VERSION" poppler="$POPPLER_VERSION" fmtlib="$FMT_VERSION"; do
  pkg=${pv%%=*} ver=${pv#*=}
  if [ -z "$ver" ]; then
    echo "release: the Debian package whose source $pkg is built from is not installed; run scripts/install-deps.sh" >&2
    exit 1
  fi
  [ -f "$cache/src/${pkg}_${ver#*:}.dsc" ] || want+=("$pv")
done
if [ ${#want[@]} -gt 0 ]; then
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
  fi
  check_debian_mirror http://deb.debian.org/debian dists/bookworm/InRelease
  echo "release: fetching source packages ${want[*]}" >&2
  if ! timeout 600 apt-get "${apt_net[@]}" update -qq ||
     ! (cd "$cache/src" && timeout 900 apt-get "${apt_net[@]}" source --download-only -qq "${want[@]}"); then
    echo "release: fetching the source packages ${want[*]} from Debian failed or timed out" >&2
    exit 1
  fi
fi

# The minimal Debian 11 root, shared with the release tests.
root=$("$here/debian-root.sh" "$cache")

# The glibc 2.31 link root: libc6 as debootstrap fetched it for the root, and libc6-dev of the
# same version from the same archive (checked against the root's signed package index). The
# packages' absolute symbolic links are made relative so that they resolve inside this folder.
sysroot=$(release_sysroot_dir)
if [ ! -f "$sysroot/.complete" ]; then
  libc6=$(ls "$root"/var/cache/apt/archives/libc6_*_amd64.deb 2>/dev/null | head -1)
  index=$(ls "$root"/var/lib/apt/lists/*_main_binary-amd64_Packages 2>/dev/null | head -1)
  if [ -z "$libc6" ] || [ -z "$index" ]; then
    echo "release: $root lacks libc6's package or the package index; remove it and run again" >&2
    exit 1
  fi
  read -r file sum < <(awk '/^Package: /{p=($2=="libc6-dev")} p&&/^Filename: /{f=$2} p&&/^SHA256: /{s=$2} END{print f, s}' "$index")
  if [ -z "$file" ] || [ -z "$sum" ]; then echo "release: no libc6-dev in $index" >&2; exit 1; fi
  rm -rf "$sysroot.staging"
  mkdir -p "$sysroot.staging"
  dev=$sysroot.staging/libc6-dev.deb
  if ! curl -fsS --connect-timeout 15 --max-time 300 --retry 2 -o "$dev" "$RELEASE_DEBIAN_MIRROR/$file"; then
    echo "release: downloading $RELEASE_DEBIAN_MIRROR/$file failed or timed out" >&2
    exit 1
  fi
  if [ "$(sha256sum "$dev" | cut -d' ' -f1)" != "$sum" ]; then
    echo "release: $file does not match the checksum in the Debian package index" >&2
    exit 1
  fi
  dpkg-deb -x "$libc6" "$sysroot.staging"
  dpkg-deb -x "$dev" "$sysroot.staging"
  rm -f "$dev"
  find "$sysroot.staging" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfrn "$sysroot.staging$(readlink "$link")" "$link"
  done
  touch "$sysroot.staging/.complete"
  rm -rf "$sysroot"
  mv "$sysroot.staging" "$sysroot"
fi
