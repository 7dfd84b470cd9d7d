#!/bin/sh
# A first look at tqcardreader: builds the library and its tools, puts a
# fresh card on a simulated card reader and works with it through tqcard,
# the command-line host of the library. Nothing is left running.
#
#   sh scripts/demo.sh            (BUILD_DIR=... picks another build directory)
#
# It installs only what the Linux library, the simulator and tqcard need; the
# test command (scripts/test-all.sh) installs the rest.
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/demo}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

serial=20240001
range=20240000-20249999
port=5  # TQCARD_COM5 below names its device

if [ -t 1 ]; then bold=$(printf '\033[1m'); off=$(printf '\033[0m'); else bold=; off=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }

step "1. Installing what is missing (Debian packages; asks for sudo only if needed)"
sh scripts/install-deps.sh demo
echo "the build dependencies are installed"

step "2. Building the library, the reader simulator and tqcard ($build)"
mkdir -p "$build"
log="$build/demo-build.log"
# The tests and benchmarks need more packages than the demo installs.
if ! { cmake --preset dev -B "$build" -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=OFF &&
       cmake --build "$build" -j "$(nproc)" --target tqcardreader tqsim tqcard; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "the build failed; the whole log is in $log" >&2
  exit 1
fi
echo "built: $build/src/libtqcardreader.so, $build/sim/tqsim, $build/tools/tqcard/tqcard"
tqsim="$build/sim/tqsim"
tqcard="$build/tools/tqcard/tqcard"

work=$(mktemp -d "${TMPDIR:-/tmp}/tqcard-demo.XXXXXX")
card="$work/card.bin"
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap 'stop_sim; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

step "3. A fresh card: serial $serial, genuine for the serials $range"
"$tqsim" --new-card "$serial" --range "$range" --out "$card"
echo "card file: $card ($(wc -c <"$card") bytes, the card's 64 blocks)"

step "4. Starting the simulated card reader with that card"
"$tqsim" --card "$card" --no-control >"$work/tqsim.out" 2>"$work/tqsim.log" &
sim_pid=$!
pty=
for _ in $(seq 50); do
  pty=$(head -n 1 "$work/tqsim.out" 2>/dev/null || true)
  [ -n "$pty" ] && break
  sleep 0.1
done
if [ -z "$pty" ]; then
  cat "$work/tqsim.log" >&2
  echo "the simulator did not start" >&2
  exit 1
fi
export TQCARD_COM5="$pty"  # the COM port number below is 5
echo "the reader is on $pty; the library's COM$port is that device (TQCARD_COM$port=$pty)"
echo "tqsim writes every change of the card back to $(basename "$card")"

step "5. One tqcard session: every command shares one card image"
cat >"$work/demo.tqcard" <<EOF
open                                  # probe the reader: three beeps
card-number
read                                  # a fresh card holds type 0 and nothing else
person set --type 2 --password 123456 --operator 发卡员01 --text1 张三 --text2 男 --text3 110101199001011234 --text4 "北京市海淀区" --value1 1200.5 --value2 30 --number 42
read                                  # read it back
person get
info --dump $card
EOF
sed 's/^/    /' "$work/demo.tqcard"
echo
echo "(person set stores the record with its type ('a', 2: a person record), password and"
echo " operator, and writes the whole card; the password shows as ****** on screen)"
echo
"$tqcard" --port $port script "$work/demo.tqcard"

step "6. The card file, block by block (the simulator is stopped first; it saves the card)"
stop_sim
"$tqcard" dump "$card"

cp "$card" "$build/demo-card.bin"
step "Done"
echo "Nothing is left running. The card is kept as $build/demo-card.bin:"
echo "  $tqcard dump $build/demo-card.bin"
echo "  $tqsim --card $build/demo-card.bin      # put it on a reader again"
echo "More: docs/tqcard.md, \`tqcard --help\`, \`tqsim --help\`."
