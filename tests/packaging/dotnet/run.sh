#!/bin/sh
# Runs BindingTest.exe and the ReadCard example under Mono against the Linux
# library, with a simulator holding a genuine card on COM5.
# Usage: run.sh MONO DOTNET_BUILD_DIR LIBRARY_DIR TQSIM TQ_MAKE_CARD
set -eu
mono=$1 dir=$2 libdir=$3 tqsim=$4 make_card=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-dotnet-test.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

"$make_card" "$work/card.bin" serial=0x01020304
"$tqsim" --card "$work/card.bin" --no-control --ready-file "$work/ready" >/dev/null 2>"$work/sim.log" &
sim_pid=$!
tries=0
while [ ! -s "$work/ready" ]; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { cat "$work/sim.log"; echo "FAILED: tqsim gave no pty"; exit 1; }
  sleep 0.1
done
# The dllmap names libtqcardreader.so.0, which the loader finds here.
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
TQCARD_COM5=$(cat "$work/ready")
export LD_LIBRARY_PATH TQCARD_COM5
status=0
"$mono" --debug "$dir/BindingTest.exe" || status=1
"$mono" --debug "$dir/ArchitectureTest.exe" "$dir/TQCardReader.Interop.dll.config" || status=1
# The example reads the card as BindingTest left it: type 2, person 张三; once
# against the assembly (with its .config), once with the source compiled into
# the program (no .config anywhere), by COM number and by device path.
for run in "$dir/ReadCard.exe 5" "$dir/single/ReadCard.exe 5" "$dir/single/ReadCard.exe $TQCARD_COM5"; do
  # shellcheck disable=SC2086
  if "$mono" --debug $run >"$work/example.out" 2>&1 &&
     grep -q "card number: 0016909060" "$work/example.out" &&
     grep -q "serial: 0x01020304 type: 2" "$work/example.out" &&
     grep -q "person: 张三" "$work/example.out"; then
    echo "ok: ReadCard example ($run)"
  else
    cat "$work/example.out"; echo "FAILED: ReadCard example ($run)"; status=1
  fi
done
# Without the library the example's catch reports it: no unhandled exception.
if env LD_LIBRARY_PATH=/nonexistent "$mono" --debug "$dir/single/ReadCard.exe" 5 >"$work/missing.out" 2>&1; then
  cat "$work/missing.out"; echo "FAILED: ReadCard without the library succeeded"; status=1
elif grep -q "^reader: the tqcardreader library was not found" "$work/missing.out" &&
     ! grep -q "Unhandled" "$work/missing.out"; then
  echo "ok: a missing library is a TQException"
else
  cat "$work/missing.out"; echo "FAILED: ReadCard without the library"; status=1
fi
exit $status
