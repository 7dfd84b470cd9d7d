#!/bin/sh
# Installs what is missing, builds every configuration and runs every test:
#  1. the native suite (unit, end-to-end over a pty against the simulator,
#     the host program natively and as tqhost.exe on the DLL under Wine),
#  2. the release preset (the optimised build that the benchmarks and sites
#     use): all of it built, and the suites labelled "optimised" (the units,
#     the fault campaign over a pty, the threads, the fuzzers' corpora),
#  3. the 32-bit Windows test programs under Wine and the DLL's tables, and
#     the end-to-end suites again as an ordinary user,
#  3b. the x64 leg: its test programs and DLL tables under 64-bit Wine and the
#     host suites' Windows cases on the x64 DLL (scripts/ci-windows64.sh),
#  4. the native suite under AddressSanitizer and UndefinedBehaviorSanitizer
#     (with the soak run, which the dev suite leaves to it), and the thread
#     test under ThreadSanitizer,
#  5. against a freshly generated deployment header, the suites that its keys
#     and tables reach (label "keys"),
#  6. each fuzzer for a bounded time (TQ_FUZZ_SECONDS, default 30),
# and runs the demo and each benchmark once briefly so that none can rot.
#
# Each stage prints its start time and length, and a table of them ends the
# run (build/stages.txt; wall time and the CPU time of its processes).
# Builds use as many jobs as there are cores (nproc), ctest four tests a core
# (at most 16), and ccache serves the compilers when it is installed.
# TQ_SKIP_DEMO=1 leaves out the demo stage (.ci/run has run it from nothing).
set -e
cd "$(dirname "$0")/.."
self="$PWD/scripts/test-all.sh"
jobs=$(nproc)
# The suites wait on the line (wire pacing, time-outs, Wine) far more than
# they compute: a run of the native suite on 13 cores took 192 s and 42 s of
# CPU. So ctest runs four tests a core, up to 16 at once.
test_jobs=$((jobs * 4))
[ "$test_jobs" -le 16 ] || test_jobs=16
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths relative to the checkout, and the build folder left out of the
  # hash, so that another clone of the same sources is served from the cache
  # (CI builds a fresh clone each time).
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
# A Wine prefix of this tree's own (tests/wine/wine-run.sh makes it on first
# use), unless the caller names one.
export TQ_WINEPREFIX="${TQ_WINEPREFIX:-$PWD/build/wine-prefix}"

stage_deps() { sh scripts/install-deps.sh; }

stage_format() { sh scripts/check-format.sh; }

stage_build() {
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$jobs"
  cmake --preset mingw32 >/dev/null
  cmake --build --preset mingw32 -j "$jobs"
  # Before the native suite: its ZIP test packages both architectures.
  TQ_JOBS=$jobs sh scripts/ci-windows64.sh build
}

stage_native() {
  # The soak run is the asan stage's.
  TQ_WINDOWS_BUILD="$PWD/build/mingw32" ctest --preset dev -j "$test_jobs" -LE soak
}

stage_demo() {
  if sh scripts/demo.sh >build/demo.log 2>&1; then
    echo "demo ran: $(grep -c '^> ' build/demo.log) commands of its session"
  else
    tail -n 40 build/demo.log
    echo "the demo failed (build/demo.log)"
    return 1
  fi
  if bash tests/demo/bridge-demo-test.sh >build/demo-bridge.log 2>&1; then
    tail -n 3 build/demo-bridge.log
  else
    cat build/demo-bridge.log
    echo "the demo's --bridge form failed (build/demo-bridge.log)"
    return 1
  fi
}

stage_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$test_jobs" -L optimised
}

stage_bench() {
  TQ_WINDOWS_BUILD="$PWD/build/mingw32" build/dev/bench/exports_bench --quick >/dev/null
  build/dev/bench/link_bench --quick >/dev/null
  build/dev/bench/crypto_bench --quick >/dev/null
  build/dev/bench/tool_bench --quick >/dev/null
  build/dev/bench/peak_memory >/dev/null
  build/dev/bench/bridge_bench --quick >/dev/null 2>&1
  echo "benchmarks ran"
}

stage_wine() { ctest --test-dir build/mingw32 --output-on-failure -j "$test_jobs"; }

stage_windows64() { TQ_JOBS=$jobs sh scripts/ci-windows64.sh test; }

stage_unprivileged() { sh tests/unprivileged/run-e2e.sh build/dev build/mingw32; }

stage_deb() { sh tests/packaging/deb-test.sh build/dev; }

stage_asan() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  # The Windows legs ran in the native stage: the DLL is not sanitized.
  env -u TQ_WINDOWS_BUILD ctest --preset asan -j "$test_jobs"
}

stage_tsan() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target exports_thread_tests
  TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/threads/exports_thread_tests
}

stage_deployment() {
  mkdir -p build/generated-deployment
  rm -f build/generated-deployment/deployment.h
  build/dev/tools/deploygen/tqdeploygen build/generated-deployment/deployment.h
  cmake --preset dev -B build/dev-generated \
    -DTQ_DEPLOYMENT_HEADER="$PWD/build/generated-deployment/deployment.h" >/dev/null
  # Only the programs of the suites the keys reach, and what they start.
  cmake --build build/dev-generated -j "$jobs" --target crypto_tests deploygen_tests \
    card_unit_tests api_tests e2e_tests host_e2e_tests sim_tests tqcard_sim_tests \
    fault_campaign_tests tqsim tqhost tqcard
  # The Windows build keeps the development deployment: no cross-checks here.
  env -u TQ_WINDOWS_BUILD ctest --test-dir build/dev-generated --output-on-failure \
    -j "$test_jobs" -L keys -LE soak
}

stage_fuzz() {
  # Built already when the background build below ran: then this is a check.
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
  bash fuzz/run.sh "${TQ_FUZZ_SECONDS:-30}" build/fuzz
}

# The native suite and the Wine, user and package stages wait on the line far
# more than they compute: the fuzz build runs beside them at the lowest
# priority, in a session of its own so that an early end can stop it whole.
fuzz_build_start() {
  fuzz_build_started=$(date +%s)
  setsid nice -n 19 sh -c "cmake --preset fuzz >/dev/null && \
    cmake --build --preset fuzz -j $jobs --target fuzzers" >build/fuzz-build.log 2>&1 &
  fuzz_build_pid=$!
}
fuzz_build_wait() {
  status=0
  wait "$fuzz_build_pid" || status=$?
  fuzz_build_pid=
  echo "the fuzz build ran beside the stages for $(($(date +%s) - fuzz_build_started)) s" \
    "(build/fuzz-build.log)"
  if [ "$status" != 0 ]; then
    tail -n 40 build/fuzz-build.log
    return "$status"
  fi
}
fuzz_build_stop() {
  if [ -n "${fuzz_build_pid:-}" ]; then
    kill -TERM -"$fuzz_build_pid" 2>/dev/null || true
  fi
}

# One stage in a shell of its own, where `set -e` holds (scripts/stages.sh).
if [ "${1:-}" = --stage ]; then
  "$2"
  exit 0
fi
. scripts/stages.sh
step() { stage "$1" sh "$self" --stage "$2"; }
mkdir -p build
stages_begin build/stages.txt

step "Installing what is missing (scripts/install-deps.sh)" stage_deps
step "Formatting" stage_format
step "Linux build (dev) and Windows build (mingw32)" stage_build
fuzz_build_start
# The table is the outermost run's (.ci/run's when it runs this).
trap 'status=$?; fuzz_build_stop; (exit "$status"); [ -z "${stages_started:-}" ] || stages_table' EXIT
step "Native suite (dev, with the Windows host legs)" stage_native
if [ "${TQ_SKIP_DEMO:-0}" = 1 ]; then
  echo "(the demo stage is left out: TQ_SKIP_DEMO=1)"
else
  step "The demo as a newcomer runs it, and its --bridge form (build/demo)" stage_demo
fi
step "Release build and its optimised-path suites" stage_release
step "Benchmarks, one quick pass each (they never fail on a figure)" stage_bench
step "Windows test programs under Wine" stage_wine
step "The x64 DLL and tools under 64-bit Wine" stage_windows64
step "End-to-end suites as an ordinary user (native and under Wine)" stage_unprivileged
if [ "$(id -u)" = 0 ]; then
  # Installs the package into the system and removes it again: root only.
  step "Debian package" stage_deb
else
  echo "(the Debian package stage is left out: it installs system-wide, as root only)"
fi
stage "Fuzz build, beside the stages since the native suite (the wait for its end)" \
  fuzz_build_wait
step "Sanitizers (asan preset, with the soak run)" stage_asan
step "ThreadSanitizer: every export from several threads (tsan preset)" stage_tsan
step "A site's own deployment: a generated header, the suites its keys reach" stage_deployment
step "Fuzzers (${TQ_FUZZ_SECONDS:-30} s each)" stage_fuzz
