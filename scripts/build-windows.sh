#!/usr/bin/env bash
# Cross-builds the Windows programs (qavix.exe, qavix-daemon.exe,
# qavix-relay.exe) and the Windows tests with mingw-w64, from Debian packages
# only (after scripts/setup-debian.sh):
#   scripts/build-windows.sh [BUILD_DIR]        (default: build-windows)
# The tests run under Wine with scripts/test.sh, or with ctest in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
jobs=${QAVIX_BUILD_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
deps=$build/deps
mkdir -p "$deps/include"

# Header-only Boost, spdlog and fmt, seen through a folder of their own:
# adding /usr/include itself would hide mingw's C library headers.
for d in boost spdlog fmt; do ln -sfn "/usr/include/$d" "$deps/include/$d"; done

# libqrencode has no mingw package: cross-build the upstream tarball of
# Debian's source package, checked against the checksums apt verified.
if [ ! -f "$deps/qrencode/lib/libqrencode.a" ]; then
  src=$deps/qrencode-src
  rm -rf "$src"
  mkdir -p "$src/lists/partial" "$src/cache/archives/partial" "$src/download"
  # The machine's own archive and keyring, as a source-package index.
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src/debian-src.sources"
  apt_opts=(-o "Dir::Etc::sourcelist=$src/debian-src.sources" -o Dir::Etc::sourceparts=/dev/null
            -o "Dir::State::Lists=$src/lists" -o "Dir::Cache=$src/cache" -o Debug::NoLocking=1)
  echo "=== libqrencode: fetching Debian's source package"
  apt-get "${apt_opts[@]}" -q update >/dev/null
  # Only the .dsc and the upstream tarball are needed; the Debian part may be
  # missing from the mirror, which makes apt exit non-zero.
  (cd "$src/download" && apt-get "${apt_opts[@]}" -q source --download-only qrencode >/dev/null 2>&1) || true
  dsc=$(ls "$src"/download/qrencode_*.dsc 2>/dev/null | head -1)
  tarball=$(ls "$src"/download/qrencode_*.orig.tar.* 2>/dev/null | head -1)
  [ -n "$dsc" ] && [ -n "$tarball" ] || { echo "could not fetch the qrencode source package" >&2; exit 1; }
  want=$(awk -v f="$(basename "$tarball")" '/^Checksums-Sha256:/{s=1;next} /^[^ ]/{s=0} s && $3==f {print $1}' "$dsc")
  have=$(sha256sum "$tarball" | cut -d' ' -f1)
  [ -n "$want" ] && [ "$want" = "$have" ] || { echo "checksum mismatch for $(basename "$tarball")" >&2; exit 1; }
  mkdir -p "$src/tree"
  tar -xf "$tarball" -C "$src/tree" --strip-components=1
  echo "=== libqrencode: cross-building"
  cmake -S "$src/tree" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON -DWITH_TESTS=OFF -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$deps/qrencode" >"$src/build.log" 2>&1 &&
  ninja -C "$src/build" -j "$jobs" install >>"$src/build.log" 2>&1 || { cat "$src/build.log" >&2; exit 1; }
fi

echo "=== Windows: configure and build"
# -O2 as in the POSIX build (CMake's Release default, -O3, compiles much slower).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQAVIX_WINDOWS_DEPS="$deps" >/dev/null
ninja -C "$build" -j "$jobs"
ls -l "$build"/qavix.exe "$build"/qavix-daemon.exe "$build"/qavix-relay.exe
