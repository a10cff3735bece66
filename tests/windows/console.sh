#!/usr/bin/env bash
# qavix.exe on a console (Wine makes one of a pseudo-terminal): its text
# arrives as whole characters, and the console's code page is what it was
# before.
#   tests/windows/console.sh BUILD_DIR
# Run by scripts/test.sh inside a WINEPREFIX of its own (never the default one).
set -euo pipefail
dir=$1
: "${WINEPREFIX:?run inside a WINEPREFIX of its own}"
fail() { echo "console: $*"; exit 1; }
exe=$(winepath -w "$dir/qavix.exe" 2>/dev/null)
# The screen as text: the console's cursor moves stand for blanks.
on_console() {
  script -qc "$1" /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r'
}
shown=$(on_console "wine '$dir/console_cp.exe' '$exe' bogus$(printf 'caf\xc3\xa9')")
before=$(sed -n 's/^codepagebefore\([0-9]*\)$/\1/p' <<<"$shown")
after=$(sed -n 's/^codepageafter\([0-9]*\)$/\1/p' <<<"$shown")
[ -n "$before" ] && [ "$before" = "$after" ] || fail "the code page was $before before qavix.exe and $after after it"
grep -q "bogus$(printf 'caf\xc3\xa9')" <<<"$shown" || fail "the console did not show café whole: $shown"
echo "console: whole characters, code page $before before and after: passed"
