#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time, starting from its
# seed corpus in fuzz/corpus/<fuzzer>, and fails on any finding (a crash, a
# broken rule, a leak, a sanitizer report, an input that hangs). It builds
# nothing: configure and build first with
#   cmake --preset fuzz -B build/fuzz
#   cmake --build build/fuzz --target fuzzers
#
# Usage: fuzz/run.sh SECONDS [BUILD_DIR]     (BUILD_DIR defaults to build/fuzz)
# Each fuzzer runs on one thread; TQ_FUZZ_JOBS of them (default: the cores)
# run at once, and their results are told in a fixed order.
# New inputs the fuzzers find go to a temporary directory, never into the
# seed corpus; findings are kept under BUILD_DIR/fuzz-findings.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [BUILD_DIR]" >&2
    exit 2
fi
seconds=$1
build=${2:-build/fuzz}
here=$(cd "$(dirname "$0")" && pwd)
findings=$build/fuzz-findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

fuzzers=(fuzz_response fuzz_card_image fuzz_host_input fuzz_script_lines fuzz_card_file
    fuzz_control_lines fuzz_bridge)
jobs=${TQ_FUZZ_JOBS:-$(nproc)}

# One fuzzer: its result line goes to $work/$fuzzer.out, a finding to .err.
run_one() {
    local fuzzer=$1 exe=$build/fuzz/$1 log=$findings/$1.log status=0 runs rate
    if [[ ! -x $exe ]]; then
        echo "$fuzzer: $exe is missing; build the fuzz targets first" >"$work/$fuzzer.err"
        return
    fi
    mkdir -p "$work/$fuzzer"
    rm -f "$findings/$fuzzer-"*
    "$exe" -max_total_time="$seconds" -max_len=1200 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$fuzzer-" "$work/$fuzzer" "$here/corpus/$fuzzer" \
        >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [[ $status -ne 0 ]] || compgen -G "$findings/$fuzzer-*" >/dev/null; then
        {
            echo "$fuzzer: FINDING after ${runs:-?} executions (exit $status); see $log"
            grep -E "rule broken|ERROR:|SUMMARY:" "$log" | head -n 5 || true
        } >"$work/$fuzzer.err"
    else
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        echo "$fuzzer: ${runs:-?} executions in ${seconds} s (${rate:-?}/s), no findings" \
            >"$work/$fuzzer.out"
    fi
}

running=0
for fuzzer in "${fuzzers[@]}"; do
    if [[ $running -ge $jobs ]]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_one "$fuzzer" &
    running=$((running + 1))
done
wait

failed=0
for fuzzer in "${fuzzers[@]}"; do
    if [[ -s $work/$fuzzer.err ]]; then
        cat "$work/$fuzzer.err" >&2
        failed=1
    else
        cat "$work/$fuzzer.out"
    fi
done
exit $failed
