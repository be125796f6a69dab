#!/usr/bin/env bash
# Installs the Debian packages that building and testing vandu needs.
# Idempotent: asks apt only for what is missing, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libre2-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  jq util-linux bash zsh fish
  iproute2 procps curl python3 strace ccache
  caddy nodejs openssh-client
  libarchive-dev chromium poppler-utils postgresql psmisc unzip sudo tmux shellcheck
  ffmpeg media-types
  libpoppler-cpp-dev libpugixml-dev libexpat1-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libstb-dev libturbojpeg0-dev
  python3-docx python3-openpyxl python3-pil qpdf
  libnss3-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The tests fetch Node 22 and the pinned OpenClaw release from the npm registry with the
# machine's own npm (tests/support/openclaw_install.hpp); Debian's npm brings a Node to run it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

# `--release` (make release): also what the release executable is built from and linked with
# (the Debian 11 root and the source packages: scripts/release/fetch-release-inputs.sh; static
# archives that poppler's and the other libraries' builds and the link use).
release=0
if [ "${1:-}" = "--release" ]; then
  release=1
  for p in debootstrap dpkg-dev debian-archive-keyring xz-utils zlib1g-dev libfreetype-dev libpng-dev libbrotli-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $release -eq 1 ]; then
  # The cache is the calling user's (scripts/release/common.sh), also when fetched through sudo.
  cache=$(. "$(dirname "$0")/release/common.sh" && release_cache_dir)
  $SUDO env VANDU_RELEASE_CACHE="$cache" VANDU_DEBIAN_MIRROR="${VANDU_DEBIAN_MIRROR:-}" \
    "$(dirname "$0")/release/fetch-release-inputs.sh"
fi
