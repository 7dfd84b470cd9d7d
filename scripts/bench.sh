#!/bin/sh
# Builds the release configuration, runs every benchmark and writes the
# report: bench/REPORT.md (Markdown tables) and bench/latency.png (measured
# latency next to the protocol's floor per export).
#
#   scripts/bench.sh [--quick] [MINGW32_BUILD_DIR]
#
# The Windows leg (the DLL under Wine) runs against the mingw32 build tree
# given as the argument, else the one named by TQ_WINDOWS_BUILD, else
# build/mingw32 when it holds a built tqhost.exe; without one it is skipped.
# --quick runs every benchmark briefly and writes the report into the build
# tree instead of bench/. TQ_BENCH_BUILD names the build tree (default
# build/bench). The figures never make the script fail.
set -e
cd "$(dirname "$0")/.."
root=$PWD

quick=""
windows="${TQ_WINDOWS_BUILD:-}"
for arg in "$@"; do
  case "$arg" in
    --quick) quick="--quick" ;;
    -*) echo "usage: scripts/bench.sh [--quick] [MINGW32_BUILD_DIR]" >&2; exit 2 ;;
    *) windows="$arg" ;;
  esac
done
if [ -z "$windows" ] && [ -f build/mingw32/tests/host/tqhost.exe ]; then
  windows="$root/build/mingw32"
fi
if [ -n "$windows" ]; then
  windows=$(cd "$windows" && pwd)
  if [ ! -f "$windows/tests/host/tqhost.exe" ]; then
    echo "bench.sh: $windows holds no tests/host/tqhost.exe; build it with" \
         "'cmake --build $windows --target tqhost'" >&2
    exit 2
  fi
fi

sh scripts/install-deps.sh

build="${TQ_BENCH_BUILD:-build/bench}"
# Warnings are the business of the dev and CI builds; an optimised build
# can raise new ones, and the figures should not wait for them.
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target exports_bench peak_memory link_bench crypto_bench \
  tool_bench bridge_bench

if [ -n "$quick" ]; then
  out="$build/report"
else
  out="bench"
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rates="9600 19200 115200"
[ -n "$quick" ] && rates="115200"

load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
echo "== bridge_bench" >&2
"$build/bench/bridge_bench" ${quick:+--quick} >"$work/bridge.txt" 2>/dev/null
echo "== exports_bench" >&2
set -- --markdown "$work/exports.md" --chart "$work/chart.tsv"
[ -n "$quick" ] && set -- "$@" --quick
[ -n "$windows" ] && set -- "$@" --windows "$windows"
"$build/bench/exports_bench" "$@"

echo "== peak_memory" >&2
memory=$("$build/bench/peak_memory")
baseline_kb=$(echo "$memory" | sed -n 's/.*baseline_kb=\([0-9]*\).*/\1/p')
peak_kb=$(echo "$memory" | sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p')

echo "== link_bench" >&2
"$build/bench/link_bench" $quick --benchmark_color=false --benchmark_counters_tabular=true \
  >"$work/link.txt" 2>/dev/null

# medians PROGRAM OUT: a Google Benchmark program's medians of 3 repetitions
# (one quick run with --quick) into OUT.
medians() {
  echo "== $1" >&2
  if [ -n "$quick" ]; then
    "$build/bench/$1" --quick --benchmark_color=false >"$2" 2>/dev/null
  else
    "$build/bench/$1" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
      --benchmark_color=false 2>/dev/null | grep -E '^-|^Benchmark|_median' >"$2"
  fi
}
medians crypto_bench "$work/crypto.txt"
medians tool_bench "$work/tool.txt"

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit with uncommitted changes"
fi
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
compiler=$(c++ --version | head -n 1)
wine_version=""
[ -n "$windows" ] && wine_version=$(wine --version 2>/dev/null || echo unknown)

{
  echo "# Benchmark report"
  echo
  echo "Written by \`scripts/bench.sh\`$( [ -n "$quick" ] && echo ' --quick (one run each: not for comparison)')."
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
  echo "| commit | $commit |"
  echo "| machine | $(nproc) cores, $cpu, Linux $(uname -r) |"
  echo "| build | release preset (RelWithDebInfo), $compiler |"
  [ -n "$windows" ] && echo "| Windows leg | $(basename "$windows") build tree, $wine_version |"
  echo "| load average | $load_start at the start, $(cut -d ' ' -f 1-3 /proc/loadavg) at the end (other work on the machine) |"
  echo
  echo "## Exports"
  echo
  cat "$work/exports.md"
  [ -z "$windows" ] && printf '\nWindows leg skipped: no mingw32 build tree given.\n'
  echo
  echo "## Peak memory"
  echo
  echo "A host process on the shared library that opens the reader, reads a card, changes"
  echo "the publishing operator, writes the card, reads a field back and closes"
  echo "(\`bench/peak_memory\`, simulator in a child process):"
  echo
  echo "| max RSS before the first call | max RSS at the end | added by the session |"
  echo "|--:|--:|--:|"
  echo "| ${baseline_kb} KiB | ${peak_kb} KiB | $((peak_kb - baseline_kb)) KiB |"
  echo
  echo "## Link layer (\`bench/link_bench\`)"
  echo
  echo "How long after the answer's last byte a read returns (target 50 ms), and a probe"
  echo "and a whole-card read next to their floors (ms):"
  echo
  echo '```'
  cat "$work/link.txt"
  echo '```'
  echo
  echo "## Card integrity (\`bench/crypto_bench\`)"
  echo
  [ -z "$quick" ] && echo "Medians of 3 repetitions:" && echo
  echo '```'
  cat "$work/crypto.txt"
  echo '```'
  echo
  echo "## tqcard's command line (\`bench/tool_bench\`)"
  echo
  echo "One script line parsed into a checked command, as a script or the shell parses each"
  echo "line, with the heap allocations of a parse (forgetting a line's arguments included):"
  echo
  [ -z "$quick" ] && echo "Medians of 3 repetitions:" && echo
  echo '```'
  cat "$work/tool.txt"
  echo '```'
  echo
  echo "## The bridge (\`bench/bridge_bench\`)"
  echo
  echo "What tqbridge adds to a call over loopback (keep-alive connection, polling off; the same"
  echo "simulator at 115200 baud), and the time from a card placed on the simulator to the"
  echo "card-placed event on the event stream (polling every 250 ms, placements at random"
  echo "points of the polling cycle). Targets: at most 2 ms added, announced within 500 ms."
  echo
  cat "$work/bridge.txt"
  echo
  echo "![Measured latency next to the floor](latency.png)"
} >"$out/REPORT.md"

gnuplot -e "data='$work/chart.tsv'; output='$out/latency.png'; rates='$rates'" bench/latency.gp

echo "bench.sh: wrote $out/REPORT.md and $out/latency.png" >&2
