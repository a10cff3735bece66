#!/usr/bin/env bash
# Builds the .deb with cpack, installs it with dpkg into a scratch root and
# runs the installed programs from there.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "no single .deb in $work/out"; ls -R "$work/out"; exit 1; }
deb=${debs[0]}

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The scratch root has none of the libraries the package depends on; the
# host provides them when the programs run.
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; exit 1; }

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

version=$("$root/usr/bin/qavix" --version)
echo "installed: $version"
check "qavix --version" grep -Eq '^qavix [0-9]+\.[0-9]+\.[0-9]+$' <<<"$version"
check "qavix-daemon --version" "$root/usr/bin/qavix-daemon" --version
check "qavix-relay installed" test -x "$root/usr/bin/qavix-relay"
check "dpkg knows the package" dpkg --root="$root" -s qavix
check "depends on the C library" grep -q libc6 <<<"$(dpkg-deb -f "$deb" Depends)"
find_one() {  # the first of the paths that exists
  local p
  for p in "$@"; do [ -e "$p" ] && { echo "$p"; return; }; done
  echo "${1}.missing"
}
man1=$(find_one "$root"/usr/share/man/man1/qavix.1 "$root"/usr/share/man/man1/qavix.1.gz)
man8=$(find_one "$root"/usr/share/man/man8/qavix-daemon.8 "$root"/usr/share/man/man8/qavix-daemon.8.gz)
unit=$(find_one "$root"/usr/lib/systemd/user/qavix-daemon.service "$root"/lib/systemd/user/qavix-daemon.service)
check "man page qavix(1)" test -s "$man1"
check "man page qavix-daemon(8)" test -s "$man8"
check "bash completion" test -s "$root/usr/share/bash-completion/completions/qavix"
check "zsh completion" test -s "$root/usr/share/zsh/vendor-completions/_qavix"
check "fish completion" test -s "$root/usr/share/fish/vendor_completions.d/qavix.fish"
check "bash completion parses" bash -n "$root/usr/share/bash-completion/completions/qavix"
check "systemd user unit" test -s "$unit"
check "the unit starts the installed daemon" grep -qx 'ExecStart=/usr/bin/qavix-daemon' "$unit"
check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$unit"
if command -v groff >/dev/null; then
  for page in "$man1" "$man8"; do
    [ -s "$page" ] || continue
    check "$(basename "$page") renders without warnings" \
      test -z "$( (zcat -f "$page" | groff -man -Tutf8 -ww -z) 2>&1)"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
