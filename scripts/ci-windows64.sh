#!/bin/sh
# The x64 Windows leg of CI, one stage in two steps so that test-all.sh can
# place them:
#   sh scripts/ci-windows64.sh build   the mingw64 preset (before the native
#                                      suite, whose ZIP test packages both)
#   sh scripts/ci-windows64.sh test    its test programs and the DLL's tables
#                                      under 64-bit Wine, then the host end-to-end
#                                      suites' Windows cases on the x64 DLL
# The test step needs build/dev built (the host suites and tqsim run
# natively). What does not depend on the architecture is left to the 32-bit
# leg: the include-layer probes and the suites' Linux cases. The prefix is
# its own (TQ_WINEPREFIX64, default build/wine-prefix64): a 64-bit program
# needs a win64 prefix.
set -e
cd "$(dirname "$0")/.."
jobs=${TQ_JOBS:-$(nproc)}
stage() { printf '\n==== %s\n' "$*"; }

case "${1:-}" in
  build)
    stage "Windows x64 build (mingw64)"
    cmake --preset mingw64 >/dev/null
    cmake --build --preset mingw64 -j "$jobs"
    ;;
  test)
    export TQ_WINEPREFIX="${TQ_WINEPREFIX64:-$PWD/build/wine-prefix64}"
    export TQ_WINDOWS_BUILD="$PWD/build/mingw64"
    stage "x64 test programs under 64-bit Wine and the DLL's tables"
    for program in build/mingw64/src/TQCardReader.dll build/mingw64/tests/host/tqhost.exe; do
      x86_64-w64-mingw32-objdump -f "$program" | grep -q 'file format pei-x86-64$' ||
        { echo "$program is not an x64 program"; exit 1; }
    done
    ctest --test-dir build/mingw64 --output-on-failure -j 4 -E '^Layers\.'
    stage "End-to-end host suites on the x64 DLL (tqhost.exe for x64 on a pty through dosdevices)"
    for suite in host_e2e_tests transparency_e2e_tests exclusive_open_tests trace_host_tests; do
      build/dev/tests/e2e/$suite --gtest_filter='*Windows*' --gtest_brief=1
    done
    ;;
  *)
    echo "usage: ci-windows64.sh build|test" >&2
    exit 2
    ;;
esac
