#!/bin/sh
# The bridge's API tests against tqbridge.exe on TQCardReader.dll under Wine,
# when TQ_WINDOWS_BUILD names a mingw32 build tree; skipped (77) otherwise.
exe="$TQ_WINDOWS_BUILD/tools/tqbridge/tqbridge.exe"
if [ -z "$TQ_WINDOWS_BUILD" ] || [ ! -f "$exe" ]; then
  echo "no tqbridge.exe (set TQ_WINDOWS_BUILD to a mingw32 build tree)"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
export TQBRIDGE="$exe" TQ_WINE_RUNNER="$here/../wine/wine-run.sh"
exec "$@"
