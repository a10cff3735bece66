#!/usr/bin/env bash
# Builds a static libqrencode from the upstream tarball of Debian's `qrencode`
# source package, fetched with apt and checked against the checksum in its
# .dsc, and installs it under PREFIX (lib/libqrencode.a, include/qrencode.h).
#   scripts/static-qrencode.sh PREFIX [CMAKE_TOOLCHAIN_FILE]
# Debian ships libqrencode as a shared library only; the Windows programs and
# the static qavix client link this one. Does nothing when PREFIX has it.
set -euo pipefail
prefix=$(realpath -m "$1")
toolchain=${2:-}
jobs=${QAVIX_BUILD_JOBS:-$(nproc)}
[ -f "$prefix/lib/libqrencode.a" ] && exit 0

src=$prefix-src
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
echo "=== libqrencode: building${toolchain:+ with $(basename "$toolchain")}"
# Position-independent, so a static-pie program can link it.
cmake -S "$src/tree" -B "$src/build" -G Ninja ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON -DWITH_TESTS=OFF -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >"$src/build.log" 2>&1 &&
ninja -C "$src/build" -j "$jobs" install >>"$src/build.log" 2>&1 || { cat "$src/build.log" >&2; exit 1; }
rm -rf "$src"
