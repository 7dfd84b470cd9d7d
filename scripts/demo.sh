#!/bin/sh
# A first look at tqcardreader: builds the library and its tools, puts a
# fresh card on a simulated card reader and works with it through tqcard,
# the command-line host of the library. Nothing is left running.
#
#   sh scripts/demo.sh            one scripted tqcard session, then it ends
#   sh scripts/demo.sh --bridge   the simulator and tqbridge with its counter
#                                 page, until Ctrl-C stops both
#
# BUILD_DIR=... picks another build directory; HTTP_PORT=... another port for
# the page (default 8931, 0: any free one).
#
# Each form installs what its own build needs and nothing more
# (install-deps.sh demo or bridge, the same names as the build options below);
# the test command (scripts/test-all.sh) installs the rest.
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/demo}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# What each form builds, and the package set of scripts/install-deps.sh that
# holds what that build finds: the demo preset leaves out the tests, the
# benchmarks and the bridge.
case "${1:-}" in
  "")
    form=session deps=demo bridge_option=OFF targets="tqcardreader tqsim tqcard" ;;
  --bridge)
    form=bridge deps=bridge bridge_option=ON targets="tqcardreader tqsim tqcard tqbridge" ;;
  -h | --help)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
  *)
    echo "usage: sh scripts/demo.sh [--bridge]" >&2
    exit 2 ;;
esac

serial=20240001
range=20240000-20249999
port=5  # TQCARD_COM5 below names its device

if [ -t 1 ]; then bold=$(printf '\033[1m'); off=$(printf '\033[0m'); else bold=; off=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }

step "1. Installing what is missing (Debian packages; asks for sudo only if needed)"
sh scripts/install-deps.sh "$deps"
echo "the build dependencies are installed"

step "2. Building $(echo "$targets" | sed 's/ /, /g') ($build)"
mkdir -p "$build"
log="$build/demo-build.log"
# shellcheck disable=SC2086 # the targets are words
if ! { cmake --preset demo -B "$build" -DTQ_BUILD_BRIDGE="$bridge_option" &&
       cmake --build "$build" -j "$(nproc)" --target $targets; } >"$log" 2>&1; then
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
bridge_pid=
stop() {  # stop PID-VARIABLE: ends that process and waits for it
  eval "pid=\$$1"
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    eval "$1="
  fi
}
trap 'stop bridge_pid; stop sim_pid; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# first_line FILE SECONDS: the first line a program writes to FILE, waited for
# at most SECONDS (empty when it did not come).
first_line() {
  tries=$(($2 * 10))
  while [ "$tries" -gt 0 ]; do
    line=$(head -n 1 "$1" 2>/dev/null || true)
    case "$line" in *?) echo "$line"; return ;; esac
    tries=$((tries - 1))
    sleep 0.1
  done
}

step "3. A fresh card: serial $serial, genuine for the serials $range"
"$tqsim" --new-card "$serial" --range "$range" --out "$card"
echo "card file: $card ($(wc -c <"$card") bytes, the card's 64 blocks)"

step "4. Starting the simulated card reader with that card"
"$tqsim" --card "$card" --no-control >"$work/tqsim.out" 2>"$work/tqsim.log" &
sim_pid=$!
pty=$(first_line "$work/tqsim.out" 10)
if [ -z "$pty" ]; then
  cat "$work/tqsim.log" >&2
  echo "the simulator did not print its pty within 10 s" >&2
  exit 1
fi
export TQCARD_COM5="$pty"  # the COM port number below is 5
echo "the reader is on $pty; the library's COM$port is that device (TQCARD_COM$port=$pty)"
echo "tqsim writes every change of the card back to $(basename "$card")"

if [ "$form" = bridge ]; then
  step "5. Starting tqbridge on that reader"
  "$build/tools/tqbridge/tqbridge" --port "$pty" --http-port "${HTTP_PORT:-8931}" \
    --token-file "$work/token" >"$work/tqbridge.out" 2>"$work/tqbridge.log" &
  bridge_pid=$!
  listening=$(first_line "$work/tqbridge.out" 20)
  address=$(echo "$listening" | sed -n 's|.*\(http://[^ ]*/\).*|\1|p')
  if [ -z "$address" ]; then
    cat "$work/tqbridge.log" >&2
    echo "tqbridge did not say where it listens within 20 s" >&2
    exit 1
  fi
  echo "$listening"
  step "The counter page: $address"
  echo "Open it in a browser on this machine: the card on the simulated reader, its"
  echo "person record, the block map. Ctrl-C stops tqbridge and the simulator."
  # The page's own session; a program that calls /v1 wants the token in $work/token.
  trap 'echo; echo "stopping tqbridge and the simulator"; stop bridge_pid; stop sim_pid; exit 0' INT TERM
  status=0
  wait "$bridge_pid" || status=$?
  bridge_pid=
  cat "$work/tqbridge.log" >&2
  echo "tqbridge ended by itself (exit $status)" >&2
  exit 1
fi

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
stop sim_pid
"$tqcard" dump "$card"

cp "$card" "$build/demo-card.bin"
step "Done"
echo "Nothing is left running. The card is kept as $build/demo-card.bin:"
echo "  $tqcard dump $build/demo-card.bin"
echo "  $tqsim --card $build/demo-card.bin      # put it on a reader again"
echo "More: docs/tqcard.md, \`tqcard --help\`, \`tqsim --help\`."
