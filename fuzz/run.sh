#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time, starting from its
# seed corpus in fuzz/corpus/<fuzzer>, and fails on any finding (a crash, a
# broken rule, a leak, a sanitizer report, an input that hangs). It builds
# nothing: configure and build first with
#   cmake --preset fuzz -B build/fuzz
#   cmake --build build/fuzz --target fuzz_response fuzz_card_image fuzz_host_input \
#     fuzz_script_lines fuzz_card_file fuzz_control_lines fuzz_bridge
#
# Usage: fuzz/run.sh SECONDS [BUILD_DIR]     (BUILD_DIR defaults to build/fuzz)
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

failed=0
for fuzzer in fuzz_response fuzz_card_image fuzz_host_input fuzz_script_lines fuzz_card_file \
    fuzz_control_lines fuzz_bridge; do
    exe=$build/fuzz/$fuzzer
    if [[ ! -x $exe ]]; then
        echo "$fuzzer: $exe is missing; build the fuzz targets first" >&2
        failed=1
        continue
    fi
    mkdir -p "$work/$fuzzer"
    log=$findings/$fuzzer.log
    rm -f "$findings/$fuzzer-"*
    status=0
    "$exe" -max_total_time="$seconds" -max_len=1200 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$fuzzer-" "$work/$fuzzer" "$here/corpus/$fuzzer" \
        >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [[ $status -ne 0 ]] || compgen -G "$findings/$fuzzer-*" >/dev/null; then
        echo "$fuzzer: FINDING after ${runs:-?} executions (exit $status); see $log" >&2
        grep -E "rule broken|ERROR:|SUMMARY:" "$log" | head -n 5 >&2 || true
        failed=1
    else
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        echo "$fuzzer: ${runs:-?} executions in ${seconds} s (${rate:-?}/s), no findings"
    fi
done
exit $failed
