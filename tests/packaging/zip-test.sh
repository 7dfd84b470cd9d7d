#!/bin/sh
# Builds the Windows ZIP of a Windows build tree (with the other
# architecture's tree it names) and checks it: the header and the documents
# once, and for each of x86/ and x64/ the DLL, its import library, the .def
# and the tools; each DLL's machine type, export and import tables pass
# tests/host/check-dll.sh; nothing in bin/ needs a DLL that is neither a
# system DLL nor in the ZIP; and a C host compiled for each architecture
# against the ZIP alone links (on x86 the stdcall-decorated names through the
# import library) and runs under Wine on that folder's DLL; and the folder's
# CMake package serves a MinGW host of its architecture and refuses the other.
# Usage: zip-test.sh MINGW_BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-zip-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

(cd "$build" && rm -f tqcardreader-*-windows.zip && cpack -G ZIP -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAILED: cpack -G ZIP"; exit 1; }
zip=$(ls "$build"/tqcardreader-*-windows.zip)
echo "package: $zip"
unzip -Z1 "$zip" | grep -v '/$' | sed 's/^/  /'
unzip -q "$zip" -d "$work/x"
root=$(ls -d "$work"/x/*)

missing=""
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
case $(basename "$zip") in
  # A build with the development deployment says so in the name.
  "tqcardreader-$want-windows.zip" | "tqcardreader-$want-devkeys-windows.zip")
    ok "ZIP named for version $want" ;;
  *) fail "ZIP $(basename "$zip") is not named for version $want" ;;
esac
for f in include/tqcardreader.h include/tqcardreader_version.h share/doc/tqcardreader/README.md \
         share/doc/tqcardreader/LICENSE share/doc/tqcardreader/CHANGELOG.md; do
  [ -f "$root/$f" ] || missing="$missing $f"
done
if [ -z "$missing" ]; then ok "header and documents in the ZIP"; else fail "missing from the ZIP:$missing"; fi
for stray in "$root/bin" "$root/lib"; do
  [ ! -e "$stray" ] || fail "$(basename "$stray")/ at the top of the ZIP: every binary belongs to x86/ or x64/"
done

check_arch() {  # ARCH MINGW_PREFIX: the folder of one architecture
  arch=$1
  prefix=$2
  objdump=$prefix-objdump
  dir=$root/$arch
  if [ "$arch" = x86 ]; then format=pei-i386; else format=pei-x86-64; fi
  missing=""
  for f in bin/TQCardReader.dll lib/TQCardReader.lib lib/tqcardreader.def bin/tqcard.exe \
           bin/tqbridge.exe; do
    [ -f "$dir/$f" ] || missing="$missing $f"
  done
  if [ -z "$missing" ]; then ok "$arch: DLL, import library, .def, tqcard.exe, tqbridge.exe"; else
    fail "$arch: missing from the ZIP:$missing"; return; fi

  # The one export list: decorated with the stdcall argument sizes on x86 only.
  names=$(sed -n 's/^  //p' "$dir/lib/tqcardreader.def" | sed 's/@[0-9]*$//' | sort | tr '\n' ' ')
  decorated=$(grep -c '^  TQ[A-Za-z0-9]*@[0-9][0-9]*$' "$dir/lib/tqcardreader.def" || true)
  case "$arch:$decorated" in
    x86:23 | x64:0) ok "$arch: .def lists 23 names, $decorated decorated" ;;
    *) fail "$arch: .def has $decorated of its names decorated" ;;
  esac
  [ "$(echo "$names" | wc -w)" -eq 23 ] || fail "$arch: .def lists $(echo "$names" | wc -w) names"
  if [ "$arch" = x86 ]; then
    cmp -s "$dir/lib/tqcardreader.def" "$here/../../src/api/tqcardreader.def" ||
      fail "x86: the .def is not the source tree's export list as it is"
  fi

  if sh "$here/../host/check-dll.sh" "$objdump" "$dir/bin/TQCardReader.dll" "$arch" >"$work/dll.log" 2>&1; then
    ok "$arch: DLL $(sed -n 's/; exports: / exports /p' "$work/dll.log")"
  else
    cat "$work/dll.log"; fail "$arch: DLL machine type, exports and imports"
  fi

  got=$(sh "$here/../wine/wine-run.sh" "$dir/bin/tqbridge.exe" --version 2>&1 | tr -d '\r')
  if [ "$got" = "tqbridge $want" ]; then ok "$arch: the ZIP's tqbridge.exe starts: $got"; else
    fail "$arch: the ZIP's tqbridge.exe --version gave '$got'"; fi

  # Everything in bin/ must start on a bare Windows with the ZIP unpacked.
  before=$failed
  for exe in "$dir"/bin/*.exe "$dir"/bin/*.dll; do
    [ -f "$exe" ] || continue
    "$objdump" -f "$exe" | grep -q "file format $format\$" ||
      fail "$(basename "$exe") in $arch/ is not an $arch program"
    for dll in $("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
      case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | ws2_32.dll | \
          mswsock.dll | bcrypt.dll | iphlpapi.dll) ;;
        *)
          [ -f "$dir/bin/$dll" ] || fail "$arch/$(basename "$exe") needs $dll, which the ZIP lacks"
          ;;
      esac
    done
  done
  [ "$failed" -ne "$before" ] || ok "$arch: programs of $arch, imports resolved by system DLLs and the ZIP"

  # A host built from the ZIP alone, for this architecture.
  if "$prefix-gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$root/include" \
       "$here/consumer-cmake/consumer.c" "$dir/lib/TQCardReader.lib" -o "$dir/bin/consumer.exe" \
       2>"$work/link.log"; then
    ok "$arch: C host links against include/ and $arch/lib/TQCardReader.lib"
    if sh "$here/../wine/wine-run.sh" "$dir/bin/consumer.exe" >"$work/run.log" 2>&1; then
      ok "$arch: C host runs under Wine on the ZIP's DLL"
    else
      cat "$work/run.log"; fail "$arch: C host under Wine"
    fi
  else
    cat "$work/link.log"; fail "$arch: C host does not link against the ZIP"
  fi

  # The CMake package of the folder: found and linked by a MinGW host of this
  # architecture, refused by one of the other.
  toolchain=$here/../../cmake/mingw-i686.cmake other=x64
  [ "$arch" = x86 ] || toolchain=$here/../../cmake/mingw-x86_64.cmake other=x86
  if cmake -S "$here/consumer-cmake" -B "$work/cmake-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
       -Dtqcardreader_DIR="$dir/lib/cmake/tqcardreader" >"$work/cmake.log" 2>&1 &&
     cmake --build "$work/cmake-$arch" >>"$work/cmake.log" 2>&1 &&
     "$objdump" -f "$work/cmake-$arch/consumer.exe" | grep -q "file format $format\$"; then
    ok "$arch: a MinGW CMake host builds against $arch/lib/cmake/tqcardreader"
  else
    cat "$work/cmake.log"; fail "$arch: CMake host against the ZIP's package"
  fi
  if cmake -S "$here/consumer-cmake" -B "$work/cmake-wrong-$arch" -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
       -Dtqcardreader_DIR="$root/$other/lib/cmake/tqcardreader" >"$work/cmake-wrong.log" 2>&1; then
    fail "$arch: a CMake host took the $other package"
  elif grep -q "considered but not accepted" "$work/cmake-wrong.log"; then
    ok "$arch: a CMake host refuses the $other package"
  else
    cat "$work/cmake-wrong.log"; fail "$arch: the CMake host failed otherwise than by refusing $other"
  fi
}

command -v wine >/dev/null 2>&1 || { echo "FAILED: wine is needed to start the ZIP's programs"; exit 1; }
check_arch x86 i686-w64-mingw32
check_arch x64 x86_64-w64-mingw32

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
