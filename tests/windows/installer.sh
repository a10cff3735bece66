#!/usr/bin/env bash
# The Windows installer, silently under Wine: the programs land in
# %LOCALAPPDATA%\Programs\Qavix and on the PATH of a new cmd, the logon entry
# exists and starts a daemon with no console that `qavix status` reaches,
# `qavix-daemon --stop` stops it in order, and the uninstaller leaves no file,
# PATH entry or logon entry behind; an upgrade stops the running daemon in
# order first. The zip holds the same programs.
#   tests/windows/installer.sh BUILD_DIR
# Run by scripts/test.sh inside a WINEPREFIX of its own (never the default one).
set -euo pipefail
dir=$1
: "${WINEPREFIX:?run inside a WINEPREFIX of its own}"
setup=$(ls "$dir"/dist/qavix-*-setup.exe)
zip=$(ls "$dir"/dist/qavix-*-windows.zip)
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
fail() { echo "installer: $*"; exit 1; }
# A command in a new cmd, as a user would type it; the text without CRs.
in_cmd() { wine cmd /c "$@" </dev/null 2>/dev/null | tr -d '\r'; }

echo "=== windows: installer"
# What is shipped: stripped, with a version resource and a manifest.
for exe in qavix qavix-daemon qavix-background; do
  unzip -p "$zip" "*/$exe.exe" >"$WINEPREFIX/$exe.check"
  headers=$(x86_64-w64-mingw32-objdump -h "$WINEPREFIX/$exe.check")
  grep -q '\.debug' <<<"$headers" && fail "$exe.exe in the zip keeps debug sections"
  grep -q '\.rsrc' <<<"$headers" || fail "$exe.exe has no resources"
  grep -q 'asInvoker' "$WINEPREFIX/$exe.check" || fail "$exe.exe has no manifest"
  grep -q 'activeCodePage' "$WINEPREFIX/$exe.check" && fail "$exe.exe sets activeCodePage"
  rm -f "$WINEPREFIX/$exe.check"
done

wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer failed"
install=$(in_cmd echo '%LOCALAPPDATA%\Programs\Qavix')
unix_install=$(winepath -u "$install" 2>/dev/null)
for exe in qavix qavix-daemon qavix-background uninstall; do
  [ -f "$unix_install/$exe.exe" ] || fail "$exe.exe is not in $install"
done
version=$(in_cmd qavix.exe --version)
[[ $version == qavix* ]] || fail "a new cmd does not find qavix.exe on PATH (got: $version)"
entry=$(wine reg query "$run_key" /v Qavix </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[ "$entry" = "\"$install\\qavix-background.exe\"" ] || fail "no logon entry (got: $entry)"

# The daemon as the logon entry starts it, without a console: it serves the client.
# The entry's command line as it stands (from a batch file: Wine would quote
# its quotes again if it came as an argument).
printf '@%s\r\n' "$entry" >"$WINEPREFIX/drive_c/logon.cmd"
wine cmd /c 'C:\logon.cmd' </dev/null >/dev/null 2>&1 || fail "the logon entry did not start"
up=0
for _ in $(seq 100); do
  if in_cmd qavix.exe status >/dev/null; then up=1; break; fi
  sleep 0.3
done
log=$(winepath -u "$(in_cmd echo '%LOCALAPPDATA%\qavix\logs\daemon.log')" 2>/dev/null)
[ "$up" = 1 ] || { cat "$log" 2>/dev/null; fail "qavix.exe status does not reach the daemon the logon entry started"; }
# An upgrade stops the running daemon in order before it replaces its files.
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer failed over an installed version"
grep -q "Shutting down daemon" "$log" || { cat "$log"; fail "the upgrade did not stop the daemon in order"; }
in_cmd qavix.exe status >/dev/null && fail "the daemon still answers after the upgrade"
: >"$log"
wine cmd /c 'C:\logon.cmd' </dev/null >/dev/null 2>&1 || fail "the logon entry did not start after the upgrade"
rm -f "$WINEPREFIX/drive_c/logon.cmd"
up=0
for _ in $(seq 100); do
  if in_cmd qavix.exe status >/dev/null; then up=1; break; fi
  sleep 0.3
done
[ "$up" = 1 ] || { cat "$log"; fail "the daemon did not start again after the upgrade"; }

stopped=$(in_cmd qavix-daemon.exe --stop)
[ "$stopped" = "qavix-daemon stopped" ] || fail "the stop path failed: $stopped"
grep -q "Shutting down daemon" "$log" || { cat "$log"; fail "the daemon did not stop in order"; }
in_cmd qavix.exe status >/dev/null && fail "the daemon still answers after --stop"

# The uninstaller runs a copy of itself and returns at once: wait for it.
wine "$unix_install/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
for _ in $(seq 100); do [ -e "$unix_install" ] || break; sleep 0.3; done
[ -e "$unix_install" ] && fail "files left behind: $(ls -A "$unix_install")"
wine reg query "$run_key" /v Qavix </dev/null >/dev/null 2>&1 && fail "the logon entry is left behind"
path=$(wine reg query 'HKCU\Environment' /v Path </dev/null 2>/dev/null | tr -d '\r' || true)
grep -qi 'Programs\\Qavix' <<<"$path" && fail "the PATH entry is left behind: $path"
[ -f "$log" ] || fail "the uninstaller removed the user's daemon log"
echo "installer: installs, starts at logon without a console, stops in order, uninstalls cleanly: passed"
