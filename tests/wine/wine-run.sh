#!/bin/sh
# Runs a Windows program under Wine in a private prefix, so tests never touch
# a user's own Wine setup. TQ_WINEPREFIX may name a prefix to reuse; the
# first caller creates it while the others wait on a lock.
set -e
if [ -z "$TQ_WINEPREFIX" ]; then
  TQ_WINEPREFIX="${TMPDIR:-/tmp}/tqcardreader-wine-$(id -u)"
fi
export WINEPREFIX="$TQ_WINEPREFIX" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -d "$WINEPREFIX/dosdevices" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
