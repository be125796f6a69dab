#!/usr/bin/env bash
# Builds the libraries that the release executable links statically but that Debian ships either
# without a static archive (fmt, poppler) or with one that drags in libraries vandu never uses
# (curl: GSS-API, LDAP, RTMP, SSH, IDN, PSL; libarchive: XML, ICU, ACLs, every compressor but
# zlib). Each is built from Debian's own source package (Debian's patches applied), at the
# version whose headers the normal build compiles against, with only what vandu uses, and its
# static archive is put into a cached prefix:
#
#   scripts/release/build-deps.sh CACHE_DIR JOBS      builds; prints the prefix on its last line
#   scripts/release/build-deps.sh --prefix CACHE_DIR  prints the prefix only
#
# The source packages were fetched by `scripts/install-deps.sh --release` into CACHE_DIR/src;
# nothing is downloaded here. A prefix is reused while the package versions and this script are
# unchanged; it is built in a staging folder and renamed into place when complete. The four
# libraries are built side by side (their configure steps run one check at a time), each with
# JOBS compile jobs; each one's wall and processor time goes to standard error.
set -euo pipefail

only_prefix=0
if [ "${1:-}" = "--prefix" ]; then only_prefix=1; shift; fi
cache=${1:?cache folder}
jobs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
srcdir=$cache/src

# shellcheck source=scripts/release/common.sh
. "$here/common.sh"

key=$( { cat "$0"; release_source_versions; } | sha256sum | cut -c1-12)
prefix=$cache/deps-$key
if [ $only_prefix -eq 1 ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/complete" ]; then
  echo "$prefix"
  exit 0
fi

# The staging folder keeps each finished library (a .done-NAME marker), so an interrupted build
# goes on where it stopped.
stage=$cache/deps-$key.staging
exec 7>"$cache/deps-$key.lock"
flock 7
mkdir -p "$stage/work" "$stage/prefix/lib"
work=$stage/work
out=$stage/prefix
ticks=$(getconf CLK_TCK)

# Unpacks a source package (Debian's patches applied) into the work folder.
unpack() {
  local pkg=$1 ver=$2 dsc
  dsc=$(ls "$srcdir/${pkg}_${ver#*:}.dsc" 2>/dev/null || true)
  if [ -z "$dsc" ]; then
    echo "build-deps: $srcdir has no source package $pkg $ver; run scripts/install-deps.sh --release" >&2
    return 1
  fi
  rm -rf "${work:?}/$pkg"
  (cd "$work" && dpkg-source --no-check -x "$dsc" "$pkg")
}

# Optimised, without debug information (the release is stripped), position-independent as the
# executable is.
export CFLAGS="-O2 -g0 -fPIC" CXXFLAGS="-O2 -g0 -fPIC" CPPFLAGS="" LDFLAGS=""

build_fmt() {
  unpack fmtlib "$FMT_VERSION"
  cmake -S "$work/fmtlib" -B "$work/fmtlib/b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=OFF
  cmake --build "$work/fmtlib/b" -j "$jobs" --target fmt
  install -m 644 "$work/fmtlib/b/libfmt.a" "$out/lib/"
}

# curl and libarchive are configured with their CMake builds, which need no autoreconf after
# Debian's patches (those that touch the autotools files, such as the GnuTLS and NSS flavours,
# do not matter to them); only the library targets are built.
build_curl() {
  unpack curl "$CURL_VERSION"
  cmake -S "$work/curl" -B "$work/curl/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_INSTALL=ON \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ENABLE_SSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON -DENABLE_WEBSOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=ON
  cmake --build "$work/curl/b" -j "$jobs" --target libcurl
  install -m 644 "$work/curl/b/lib/libcurl.a" "$out/lib/"
}

# vandu reads tar, gzip and zip and writes zip: zlib is the one compression library linked.
build_libarchive() {
  unpack libarchive "$LIBARCHIVE_VERSION"
  cmake -S "$work/libarchive" -B "$work/libarchive/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
    -DENABLE_XATTR=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF
  cmake --build "$work/libarchive/b" -j "$jobs" --target archive_static
  install -m 644 "$work/libarchive/b/libarchive/libarchive.a" "$out/lib/"
}

# The core and the C++ interface only: no utilities, tests, Qt, GLib, Cairo, image decoders,
# colour management, signatures or font look-up (vandu reads the text of pages).
build_poppler() {
  unpack poppler "$POPPLER_VERSION"
  cmake -S "$work/poppler" -B "$work/poppler/b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_CPP=ON -DENABLE_GLIB=OFF -DENABLE_QT5=OFF -DENABLE_QT6=OFF -DENABLE_UTILS=OFF \
    -DENABLE_LIBOPENJPEG=none -DENABLE_DCTDECODER=none -DENABLE_CMS=none -DENABLE_LIBCURL=OFF \
    -DENABLE_BOOST=OFF -DENABLE_ZLIB=ON -DENABLE_GOBJECT_INTROSPECTION=OFF -DFONT_CONFIGURATION=generic \
    -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_NSS3=OFF -DWITH_Cairo=OFF -DWITH_GLIB=OFF -DWITH_GTK=OFF \
    -DBUILD_GTK_TESTS=OFF -DBUILD_QT5_TESTS=OFF -DBUILD_QT6_TESTS=OFF -DBUILD_CPP_TESTS=OFF \
    -DBUILD_MANUAL_TESTS=OFF -DRUN_GPERF_IF_PRESENT=OFF
  cmake --build "$work/poppler/b" -j "$jobs" --target poppler poppler-cpp
  install -m 644 "$work/poppler/b/libpoppler.a" "$work/poppler/b/cpp/libpoppler-cpp.a" "$out/lib/"
}

# Runs one library's build in the background with its own log; on success leaves its marker and
# reports its wall and processor time (that of the finished child processes).
start() {
  local name=$1
  (
    set -e
    t0=$SECONDS
    "build_$name" >"$stage/$name.log" 2>&1
    me=$BASHPID
    cpu=$(awk '{print $16 + $17}' "/proc/$me/stat")
    echo "build-deps: $name took $((SECONDS - t0)) s, $((cpu / ticks)) CPU s" | tee -a "$stage/$name.log" >&2
    touch "$stage/.done-$name"
  ) &
  pids+=("$!")
  names+=("$name")
}

pids=()
names=()
for name in fmt curl libarchive poppler; do
  if [ ! -f "$stage/.done-$name" ]; then
    echo "build-deps: building $name" >&2
    start "$name"
  fi
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "build-deps: ${names[$i]} failed; the last lines of $stage/${names[$i]}.log:" >&2
    tail -40 "$stage/${names[$i]}.log" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] || exit 1

cat "$stage"/*.log >"$out/build.log"
touch "$out/complete"
rm -rf "$prefix"
mv "$out" "$prefix"
rm -rf "$stage"
echo "$prefix"
