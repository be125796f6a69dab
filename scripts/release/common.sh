# shellcheck shell=bash
# Shared by the release scripts (scripts/install-deps.sh --release, fetch-release-inputs.sh,
# debian-root.sh, build-deps.sh, build.sh).

# Source package versions the release build compiles: the versions of the Debian packages whose
# headers the normal build uses, so that the release links the code it was compiled against.
src_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
CURL_VERSION=$(src_version libcurl4-openssl-dev)
LIBARCHIVE_VERSION=$(src_version libarchive-dev)
POPPLER_VERSION=$(src_version libpoppler-cpp-dev)
FMT_VERSION=$(src_version libfmt-dev)
release_source_versions() {
  echo "curl=$CURL_VERSION libarchive=$LIBARCHIVE_VERSION poppler=$POPPLER_VERSION fmtlib=$FMT_VERSION"
}

# The cache of the release build (minimal Debian 11 root, glibc 2.31 link root, source packages,
# built libraries): $VANDU_RELEASE_CACHE when set, /var/cache/vandu-release for root (CI), else
# under the user's cache.
release_cache_dir() {
  if [ -n "${VANDU_RELEASE_CACHE:-}" ]; then echo "$VANDU_RELEASE_CACHE"
  elif [ "$(id -u)" -eq 0 ]; then echo /var/cache/vandu-release
  else echo "${XDG_CACHE_HOME:-$HOME/.cache}/vandu-release"
  fi
}

# The Debian release whose glibc (2.31) the executable is linked against and tried in.
RELEASE_SUITE=bullseye
RELEASE_ROOT_NAME=debian-$RELEASE_SUITE-minbase
export RELEASE_DEBIAN_MIRROR=${VANDU_DEBIAN_MIRROR:-http://deb.debian.org/debian}
release_root_dir() { echo "$(release_cache_dir)/$RELEASE_ROOT_NAME"; }
release_sysroot_dir() { echo "$(release_cache_dir)/sysroot-$RELEASE_SUITE"; }

# Fails at once, with a message naming the mirror, when the Debian archive cannot be reached
# (rather than letting debootstrap or apt wait on it).
check_debian_mirror() {
  local mirror=$1 path=$2
  if ! curl -fsS -o /dev/null --connect-timeout 15 --max-time 60 --retry 2 "$mirror/$path" 2>/dev/null; then
    echo "release: cannot reach the Debian archive at $mirror ($path); the release build needs it" \
      "(set VANDU_DEBIAN_MIRROR to use another mirror)" >&2
    exit 1
  fi
}
