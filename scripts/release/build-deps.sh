#!/usr/bin/env bash
# Builds the libraries that the release executable links statically but that Debian ships either
# without a static archive (fmt, poppler) or with one that drags in libraries vandu never uses
# (curl: GSS-API, LDAP, RTMP, SSH, IDN, PSL; libarchive: XML, ICU, ACLs, every compressor but
# zlib). Each is built from Debian's own source package, at the version whose headers the normal
# build compiles against, with only what vandu uses, and installed into a cached prefix:
#
#   scripts/release/build-deps.sh CACHE_DIR JOBS    prints the prefix on its last line
#
# The source packages were fetched by `scripts/install-deps.sh --release` into CACHE_DIR/src;
# nothing is downloaded here. A prefix is reused while the package versions and this script are
# unchanged; it is built in a staging folder and renamed into place when complete.
set -euo pipefail

cache=${1:?cache folder}
jobs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
srcdir=$cache/src

# shellcheck source=scripts/release/common.sh
. "$here/common.sh"

key=$( { cat "$0" "$here/common.sh"; release_source_versions; } | sha256sum | cut -c1-12)
prefix=$cache/deps-$key
if [ -f "$prefix/complete" ]; then
  echo "$prefix"
  exit 0
fi

# The staging folder keeps each finished step (a .done-STEP marker), so an interrupted build
# goes on where it stopped.
stage=$cache/deps-$key.staging
mkdir -p "$stage/work" "$stage/prefix"
work=$stage/work
out=$stage/prefix
log=$stage/build.log
touch "$log"

# Unpacks a source package (Debian's patches applied) into the work folder.
unpack() {
  local pkg=$1 ver=$2 dsc
  dsc=$(ls "$srcdir/${pkg}_${ver#*:}.dsc" 2>/dev/null || true)
  if [ -z "$dsc" ]; then
    echo "build-deps: $srcdir has no source package $pkg $ver; run scripts/install-deps.sh --release" >&2
    exit 1
  fi
  rm -rf "${work:?}/$pkg"
  (cd "$work" && dpkg-source --no-check -x "$dsc" "$pkg" >>"$log" 2>&1)
}

step() { echo "build-deps: $*" >&2; }
fail() { echo "build-deps: $1 failed; the last lines of $log:" >&2; tail -40 "$log" >&2; exit 1; }
done_() { [ -f "$stage/.done-$1" ]; }
mark() { touch "$stage/.done-$1"; }

export CFLAGS="-O2 -g0 -fPIC" CXXFLAGS="-O2 -g0 -fPIC" CPPFLAGS="" LDFLAGS=""

if ! done_ fmt; then
step "fmt $FMT_VERSION"
unpack fmtlib "$FMT_VERSION"
( cmake -S "$work/fmtlib" -B "$work/fmtlib/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON &&
  cmake --build "$work/fmtlib/b" -j "$jobs" && cmake --install "$work/fmtlib/b" ) >>"$log" 2>&1 || fail fmt
mark fmt
fi

# Debian's source carries the GnuTLS and NSS flavours as its last two patches; the OpenSSL
# flavour is built without them, as Debian does.
if ! done_ curl-configure; then
step "curl $CURL_VERSION (HTTP and HTTPS over OpenSSL, zlib): configure"
unpack curl "$CURL_VERSION"
( cd "$work/curl" && patch -R -p1 <debian/patches/99_nss.patch && patch -R -p1 <debian/patches/90_gnutls.patch &&
  autoreconf -fi &&
  ./configure --prefix="$out" --libdir="$out/lib" --disable-shared --enable-static \
    --with-openssl --without-gnutls --without-mbedtls --without-wolfssl --without-rustls \
    --with-zlib --without-brotli --without-zstd --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
    --without-libidn2 --without-libpsl --without-librtmp --without-libssh2 --without-libssh \
    --without-gssapi --without-hyper --disable-ldap --disable-ldaps \
    --disable-ftp --disable-file --disable-dict --disable-gopher --disable-imap --disable-pop3 \
    --disable-rtsp --disable-smtp --disable-telnet --disable-tftp --disable-mqtt --disable-smb \
    --disable-manual --enable-threaded-resolver --enable-proxy \
    --without-ca-bundle --without-ca-path --with-ca-fallback ) >>"$log" 2>&1 || fail "curl configure"
mark curl-configure
fi
if ! done_ curl; then
step "curl $CURL_VERSION: build"
( cd "$work/curl" && make -j "$jobs" -C lib libcurl.la && make -C lib install-libLTLIBRARIES &&
  make -C include install ) >>"$log" 2>&1 || fail curl
mark curl
fi

if ! done_ libarchive; then
step "libarchive $LIBARCHIVE_VERSION (tar, zip, gzip)"
unpack libarchive "$LIBARCHIVE_VERSION"
( cd "$work/libarchive" && autoreconf -fi &&
  ./configure --prefix="$out" --libdir="$out/lib" --disable-shared --enable-static \
    --disable-bsdtar --disable-bsdcat --disable-bsdcpio --disable-acl --disable-xattr \
    --with-zlib --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
    --without-lzma --without-lzo2 --without-cng --without-mbedtls --without-nettle \
    --without-openssl --without-xml2 --without-expat &&
  make -j "$jobs" libarchive.la && make install-libLTLIBRARIES install-includeHEADERS ) >>"$log" 2>&1 || fail libarchive
mark libarchive
fi

if ! done_ poppler; then
step "poppler $POPPLER_VERSION (core and C++ interface, no image decoders or font look-up)"
unpack poppler "$POPPLER_VERSION"
( cmake -S "$work/poppler" -B "$work/poppler/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_CPP=ON -DENABLE_GLIB=OFF -DENABLE_QT5=OFF -DENABLE_QT6=OFF -DENABLE_UTILS=OFF \
    -DENABLE_LIBOPENJPEG=none -DENABLE_DCTDECODER=none -DENABLE_CMS=none -DENABLE_LIBCURL=OFF \
    -DENABLE_BOOST=OFF -DENABLE_ZLIB=ON -DENABLE_GOBJECT_INTROSPECTION=OFF -DFONT_CONFIGURATION=generic \
    -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_NSS3=OFF -DWITH_Cairo=OFF -DWITH_GLIB=OFF -DWITH_GTK=OFF \
    -DBUILD_GTK_TESTS=OFF -DBUILD_QT5_TESTS=OFF -DBUILD_QT6_TESTS=OFF -DBUILD_CPP_TESTS=OFF \
    -DBUILD_MANUAL_TESTS=OFF -DRUN_GPERF_IF_PRESENT=OFF &&
  cmake --build "$work/poppler/b" -j "$jobs" --target poppler poppler-cpp &&
  cmake --install "$work/poppler/b" --component Unspecified ) >>"$log" 2>&1 || fail poppler
mark poppler
fi

mv "$log" "$out/build.log"
touch "$out/complete"
rm -rf "$prefix"
mv "$out" "$prefix"
rm -rf "$stage"
echo "$prefix"
