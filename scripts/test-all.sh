#!/bin/sh
# Installs what is missing, builds every configuration and runs every test:
#  1. the native suite (unit, end-to-end over a pty against the simulator,
#     the host program natively and as tqhost.exe on the DLL under Wine),
#  2. the native suite from the release preset (the optimised build that the
#     benchmarks and sites use), without the soak run and the Wine legs,
#  3. the 32-bit Windows test programs under Wine and the DLL's tables, and
#     the end-to-end suites again as an ordinary user,
#  3b. the x64 leg: its test programs and DLL tables under 64-bit Wine and the
#     host suites' Windows cases on the x64 DLL (scripts/ci-windows64.sh),
#  4. the native suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#     and the thread test under ThreadSanitizer,
#  5. the native suite against a freshly generated deployment header,
#  6. each fuzzer for a bounded time (TQ_FUZZ_SECONDS, default 60),
# and runs the demo and each benchmark once briefly so that none can rot.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
stage() { printf '\n==== %s\n' "$*"; }

stage "Formatting"
sh scripts/check-format.sh

stage "Linux build (dev) and Windows build (mingw32)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 -j "$jobs"
# Before the native suite: its ZIP test packages both architectures.
TQ_JOBS=$jobs sh scripts/ci-windows64.sh build

stage "Native suite"
export TQ_WINDOWS_BUILD="$PWD/build/mingw32"
ctest --preset dev

stage "The demo, as a newcomer runs it (its own build in build/demo)"
if sh scripts/demo.sh >build/demo.log 2>&1; then
  echo "demo ran: $(grep -c '^> ' build/demo.log) commands of its session"
else
  tail -n 40 build/demo.log
  echo "the demo failed (build/demo.log)"
  exit 1
fi

stage "Release build (release preset) and its suite"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
env -u TQ_WINDOWS_BUILD ctest --preset release -LE soak

stage "Benchmarks, one quick pass each (they never fail on a figure)"
build/dev/bench/exports_bench --quick >/dev/null
build/dev/bench/link_bench --quick >/dev/null
build/dev/bench/crypto_bench --quick >/dev/null
build/dev/bench/peak_memory >/dev/null
build/dev/bench/bridge_bench --quick >/dev/null 2>&1
echo "benchmarks ran"

stage "Windows test programs under Wine"
ctest --test-dir build/mingw32 --output-on-failure -j 4

TQ_JOBS=$jobs sh scripts/ci-windows64.sh test

stage "End-to-end suites as an ordinary user (native and under Wine)"
sh tests/unprivileged/run-e2e.sh build/dev build/mingw32

if [ "$(id -u)" = 0 ]; then
  # Installs the package into the system and removes it again: root only.
  stage "Debian package"
  sh tests/packaging/deb-test.sh build/dev
fi

stage "Sanitizers (asan preset)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan

stage "ThreadSanitizer: every export from several threads (tsan preset)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target exports_thread_tests
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/threads/exports_thread_tests

stage "A site's own deployment: a generated header"
mkdir -p build/generated-deployment
rm -f build/generated-deployment/deployment.h
build/dev/tools/deploygen/tqdeploygen build/generated-deployment/deployment.h
cmake --preset dev -B build/dev-generated \
  -DTQ_DEPLOYMENT_HEADER="$PWD/build/generated-deployment/deployment.h" >/dev/null
cmake --build build/dev-generated -j "$jobs"
# The Windows build keeps the development deployment: no cross-checks here.
env -u TQ_WINDOWS_BUILD ctest --test-dir build/dev-generated --output-on-failure -j 8 -LE soak

stage "Fuzzers"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash fuzz/run.sh "${TQ_FUZZ_SECONDS:-60}" build/fuzz
