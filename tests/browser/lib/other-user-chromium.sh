#!/usr/bin/env bash
# Chromium as another local user (uid 65534 unless QAVIX_OTHER_UID says
# otherwise), for the tests of what a second user can reach. Needs root.
# Playwright creates the profile directory as the caller: hand it over first.
set -euo pipefail
uid=${QAVIX_OTHER_UID:-65534}
for arg in "$@"; do
  case $arg in --user-data-dir=*) chown -R "$uid:$uid" "${arg#--user-data-dir=}" ;; esac
done
HOME=$(mktemp -d)
chown "$uid:$uid" "$HOME"
export HOME
exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "${QAVIX_CHROMIUM:-/usr/bin/chromium}" "$@"
