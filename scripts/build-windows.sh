#!/usr/bin/env bash
# Cross-builds the Windows programs (qavix.exe, qavix-daemon.exe,
# qavix-relay.exe) and the Windows tests with mingw-w64, from Debian packages
# only (after scripts/setup-debian.sh):
#   scripts/build-windows.sh [BUILD_DIR]        (default: build-windows)
# QAVIX_WINDOWS_OPT sets the optimisation (default -O2; the test run uses
# -O1, which compiles in about two thirds of the time).
# The installer and the zip land in BUILD_DIR/dist. The tests run under Wine
# with scripts/test.sh, or with ctest in BUILD_DIR.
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
"$root/scripts/static-qrencode.sh" "$deps/qrencode" "$toolchain"

echo "=== Windows: configure and build"
# -O2 as in the POSIX build (CMake's Release default, -O3, compiles much slower).
opt=${QAVIX_WINDOWS_OPT:--O2}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" -DQAVIX_WINDOWS_DEPS="$deps" >/dev/null
ninja -C "$build" -j "$jobs"
ls -l "$build"/qavix.exe "$build"/qavix-daemon.exe "$build"/qavix-relay.exe
# The installer (NSIS) and the zip, from stripped copies of the programs.
ninja -C "$build" windows-package >/dev/null
ls -l "$build"/dist/*.exe "$build"/dist/*.zip
