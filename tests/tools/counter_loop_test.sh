#!/bin/sh
# The counter loop of docs/tqcard.md, run as it stands against the tqsim
# program: two cards put on and taken off through its control input.
# usage: counter_loop_test.sh TQCARD_DIR TQSIM DOC
set -eu
tqcard_dir=$(cd "$1" && pwd)
tqsim=$2
doc=$3
work=$(mktemp -d /tmp/tq-counter-XXXXXX)
sim_pid=
loop_pid=
cleanup() {
  [ -n "$loop_pid" ] && kill "$loop_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- loop output" >&2
  cat "$work/loop.log" >&2 || true
  echo "--- simulator" >&2
  cat "$work/sim.log" >&2 || true
  exit 1
}
# Waits up to 60 s until a file holds a line $3 times (default once).
await() {
  i=0
  while n=$(grep -c "$2" "$1" 2>/dev/null || true); [ "${n:-0}" -lt "${3:-1}" ]; do
    i=$((i + 1))
    [ "$i" -le 600 ] || fail "no '$2' in $1"
    sleep 0.1
  done
}

sed -n '/<!-- counter-loop -->/,/<!-- \/counter-loop -->/p' "$doc" | sed '1,2d;$d' | sed '$d' \
  > "$work/counter.sh"
grep -q 'tqcard wait --removed' "$work/counter.sh" || fail "no counter loop in $doc"

"$tqsim" --new-card 20240001 --range 20240000-20249999 --type 2 --out "$work/one.bin" >/dev/null
"$tqsim" --new-card 20240002 --range 20240000-20249999 --type 2 --out "$work/two.bin" >/dev/null
mkfifo "$work/control"
"$tqsim" --card "$work/one.bin" --no-card --control --baud 0 --ready-file "$work/ready" \
  < "$work/control" > "$work/sim.out" 2> "$work/sim.log" &
sim_pid=$!
exec 3> "$work/control"
await "$work/ready" /dev/
pty=$(cat "$work/ready")

mkdir "$work/counter"
(cd "$work/counter" && PATH="$tqcard_dir:$PATH" TQCARD_PORT="$pty" ROUNDS=2 COUNTER=desk-7 \
  sh "$work/counter.sh") > "$work/loop.log" 2>&1 &
loop_pid=$!

round=0
for card in one two; do
  round=$((round + 1))
  await "$work/loop.log" "place a card on the reader" "$round"
  echo "insert $work/$card.bin" >&3
  await "$work/loop.log" "done: take it off the reader" "$round"
  echo remove >&3
done
# Its rounds are done: it ends by itself, within 60 s.
i=0
while kill -0 "$loop_pid" 2>/dev/null && [ -z "$(sed -n 's/^[^)]*) \([ZX]\).*/\1/p' "/proc/$loop_pid/stat" 2>/dev/null)" ]; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "the loop did not end within 60 s of its last round"
  sleep 0.1
done
wait "$loop_pid" || fail "the loop ended with $?"
loop_pid=

grep -q "card 0020240001 done" "$work/loop.log" || fail "card one was not served"
grep -q "card 0020240002 done" "$work/loop.log" || fail "card two was not served"
[ "$(ls "$work/counter" | grep -c '^card-00202400[0-9]*-[0-9]*\.bin$')" -eq 2 ] ||
  fail "not two backups: $(ls "$work/counter")"
# Both cards carry the counter's operator now, as the library reads them.
for card in one two; do
  echo "insert $work/$card.bin" >&3
  sleep 0.2
  "$tqcard_dir/tqcard" --port "$pty" --json operator > "$work/operator.json" ||
    fail "reading card $card back: $(cat "$work/operator.json")"
  grep -q '"operator":"desk-7"' "$work/operator.json" ||
    fail "card $card: $(cat "$work/operator.json")"
done
echo "counter loop served two cards"
