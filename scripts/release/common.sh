# Source package versions the release build compiles: the versions of the Debian packages whose
# headers the normal build uses, so that the release links the code it was compiled against.
# Sourced by scripts/install-deps.sh --release (which fetches them) and build-deps.sh.
src_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
CURL_VERSION=$(src_version libcurl4-openssl-dev)
LIBARCHIVE_VERSION=$(src_version libarchive-dev)
POPPLER_VERSION=$(src_version libpoppler-cpp-dev)
FMT_VERSION=$(src_version libfmt-dev)
release_source_versions() {
  echo "curl=$CURL_VERSION libarchive=$LIBARCHIVE_VERSION poppler=$POPPLER_VERSION fmtlib=$FMT_VERSION"
}

# The cache of the release build (older glibc's root, source packages, built libraries):
# $VANDU_RELEASE_CACHE when set, /var/cache/vandu-release for root (CI), else under the user's cache.
release_cache_dir() {
  if [ -n "${VANDU_RELEASE_CACHE:-}" ]; then echo "$VANDU_RELEASE_CACHE"
  elif [ "$(id -u)" -eq 0 ]; then echo /var/cache/vandu-release
  else echo "${XDG_CACHE_HOME:-$HOME/.cache}/vandu-release"
  fi
}

# The Debian release whose glibc (2.31) the executable is linked against, and its archive.
RELEASE_SYSROOT_SUITE=bullseye
RELEASE_DEBIAN_MIRROR=${VANDU_DEBIAN_MIRROR:-http://deb.debian.org/debian}
release_sysroot_dir() { echo "$(release_cache_dir)/sysroot-$RELEASE_SYSROOT_SUITE"; }
