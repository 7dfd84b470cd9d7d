#!/bin/sh
# Builds the Windows ZIP of a mingw32 build tree and checks it: the DLL, its
# import library, the .def, the header and tqcard.exe are there; the DLL's
# export and import tables pass tests/host/check-dll.sh; nothing in bin/ needs
# a DLL that is neither a system DLL nor in the ZIP; and a C host compiled
# against the ZIP alone links (stdcall-decorated names through the import
# library) and, when Wine is there, runs.
# Usage: zip-test.sh MINGW_BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
prefix=${TQ_MINGW_PREFIX:-i686-w64-mingw32}
objdump=$prefix-objdump
gcc=$prefix-gcc
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-zip-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

(cd "$build" && rm -f tqcardreader-*-win32.zip && cpack -G ZIP -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAILED: cpack -G ZIP"; exit 1; }
zip=$(ls "$build"/tqcardreader-*-win32.zip)
echo "package: $zip"
unzip -Z1 "$zip" | grep -v '/$' | sed 's/^/  /'
unzip -q "$zip" -d "$work/x"
root=$(ls -d "$work"/x/*)

missing=""
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
case $(basename "$zip") in
  # A build with the development deployment says so in the name.
  "tqcardreader-$want-win32.zip" | "tqcardreader-$want-devkeys-win32.zip")
    ok "ZIP named for version $want" ;;
  *) fail "ZIP $(basename "$zip") is not named for version $want" ;;
esac
for f in bin/TQCardReader.dll lib/TQCardReader.lib lib/tqcardreader.def include/tqcardreader.h \
         include/tqcardreader_version.h share/doc/tqcardreader/README.md \
         share/doc/tqcardreader/LICENSE share/doc/tqcardreader/CHANGELOG.md; do
  [ -f "$root/$f" ] || missing="$missing $f"
done
if [ -z "$missing" ]; then ok "library files in the ZIP"; else fail "missing from the ZIP:$missing"; fi
if [ -f "$root/bin/tqcard.exe" ]; then
  ok "tqcard.exe in the ZIP"
elif [ -f "$build/tools/tqcard/tqcard.exe" ]; then
  fail "tqcard.exe is built but not installed into the ZIP"
else
  fail "tqcard.exe is not in the ZIP: the tqcard tool is not built in $build"
fi

if [ -f "$root/bin/tqbridge.exe" ]; then
  ok "tqbridge.exe in the ZIP"
  if command -v wine >/dev/null 2>&1; then
    got=$(sh "$here/../wine/wine-run.sh" "$root/bin/tqbridge.exe" --version 2>&1 | tr -d '\r')
    if [ "$got" = "tqbridge $want" ]; then ok "the ZIP's tqbridge.exe starts: $got"; else
      fail "the ZIP's tqbridge.exe --version gave '$got'"; fi
  fi
elif [ -f "$build/tools/tqbridge/tqbridge.exe" ]; then
  fail "tqbridge.exe is built but not installed into the ZIP"
fi

if [ -f "$root/bin/TQCardReader.dll" ]; then
  if sh "$here/../host/check-dll.sh" "$objdump" "$root/bin/TQCardReader.dll" >"$work/dll.log" 2>&1; then
    ok "DLL exports and imports ($(sed -n 's/^exports: //p' "$work/dll.log"))"
  else
    cat "$work/dll.log"; fail "DLL exports and imports"
  fi
fi

# Everything in bin/ must start on a bare Windows with the ZIP unpacked.
before=$failed
for exe in "$root"/bin/*.exe "$root"/bin/*.dll; do
  [ -f "$exe" ] || continue
  for dll in $("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
      kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | ws2_32.dll | \
        mswsock.dll | bcrypt.dll) ;;
      *)
        [ -f "$root/bin/$dll" ] || fail "$(basename "$exe") needs $dll, which the ZIP lacks"
        ;;
    esac
  done
done
[ "$failed" -ne "$before" ] || ok "imports of bin/ resolved by system DLLs and the ZIP"

# A host built from the ZIP alone.
if "$gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$root/include" \
     "$here/consumer-cmake/consumer.c" "$root/lib/TQCardReader.lib" -o "$root/bin/consumer.exe" \
     2>"$work/link.log"; then
  ok "C host links against include/ and lib/TQCardReader.lib"
  if command -v wine >/dev/null 2>&1; then
    if sh "$here/../wine/wine-run.sh" "$root/bin/consumer.exe" >"$work/run.log" 2>&1; then
      ok "C host runs under Wine on the ZIP's DLL"
    else
      cat "$work/run.log"; fail "C host under Wine"
    fi
  else
    echo "note: wine not installed, the host was linked but not run"
  fi
else
  cat "$work/link.log"; fail "C host does not link against the ZIP"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
