#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again; it only installs what is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache clang pkg-config lld
  libboost1.81-dev libssl-dev libqrencode-dev libspdlog-dev libfmt-dev
  libgtest-dev googletest
  libhiredis-dev
  curl chromium zbar-tools imagemagick
  redis-server redis-tools openssh-client procps
  # The relay bench (bench/relay_nginx.sh): the documented reverse proxy, run unprivileged.
  nginx
  # The Windows build (scripts/build-windows.sh) and its tests under Wine.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine
  # The Windows installer (NSIS) and zip, and the installer test's checks.
  nsis zip unzip
)
# Node comes with the machine image; Debian's own is the fallback.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The static libqrencode the static qavix client links (Debian ships only the
# shared one); built once from Debian's source package.
qr_prefix=${QAVIX_STATIC_QRENCODE:-/usr/local/lib/qavix-static/qrencode}
if [ ! -f "$qr_prefix/lib/libqrencode.a" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO "$(dirname "$0")/static-qrencode.sh" "$qr_prefix"
fi
