#!/bin/sh
# A first look at tqcardreader: builds the library and its tools, puts a
# fresh card on a simulated card reader and works with it through tqcard,
# the command-line host of the library. Nothing is left running.
#
#   sh scripts/demo.sh            (BUILD_DIR=... picks another build directory)
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/dev}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

serial=20240001
range=20240000-20249999
port=5  # TQCARD_COM5 below names its device

if [ -t 1 ]; then bold=$(printf '\033[1m'); off=$(printf '\033[0m'); else bold=; off=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$off"; }

step "1. Installing what is missing (Debian packages; asks for sudo only if needed)"
sh scripts/install-deps.sh
echo "all build dependencies are installed"

step "2. Building the library, the reader simulator and tqcard ($build)"
mkdir -p "$build"
log="$build/demo-build.log"
if ! { cmake --preset dev -B "$build" && cmake --build "$build" -j "$(nproc)" \
      --target tqcardreader tqsim tqcard; } >"$log" 2>&1; then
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
if "$tqsim" --help 2>/dev/null | grep -q -- '--new-card'; then
  "$tqsim" --new-card "$serial" --range "$range" --out "$card"
  issue_on_reader=0
else
  # This simulator cannot make issued cards yet: start from a blank card
  # (serial, check byte, transport trailers) and issue it through the reader.
  b0=$((serial & 255)); b1=$((serial >> 8 & 255)); b2=$((serial >> 16 & 255))
  b3=$((serial >> 24 & 255))
  octal() { printf "\\$(printf '%03o' "$1")"; }
  {
    octal $b0; octal $b1; octal $b2; octal $b3; octal $((b0 ^ b1 ^ b2 ^ b3))
    head -c 11 /dev/zero
    for sector in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
      [ "$sector" = 0 ] && head -c 32 /dev/zero || head -c 48 /dev/zero
      printf '\377\377\377\377\377\377\377\007\200\151\377\377\377\377\377\377'
    done
  } >"$card"
  issue_on_reader=1
fi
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

if [ "$issue_on_reader" = 1 ]; then
  step "4b. Issuing the card: tqcard issue --range $range"
  "$tqcard" --port $port issue --range "$range"
fi

step "5. One tqcard session: every command shares one card image"
cat >"$work/demo.tqcard" <<EOF
open                                  # probe the reader: three beeps
card-number
read                                  # a fresh card holds type 0 and nothing else
type set 2                            # type 2 ('a') carries a person record
password set 123456
operator set 发卡员01
person set --text1 张三 --text2 男 --text3 110101199001011234 --text4 "北京市海淀区" --value1 1200.5 --value2 30 --number 42
read                                  # read it back
person get
info --dump $card
EOF
sed 's/^/    /' "$work/demo.tqcard"
echo
echo "(person set stores the record together with the type, password and operator set"
echo " before it, and writes the whole card; the password shows as ****** on screen)"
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
