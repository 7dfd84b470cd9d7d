#!/usr/bin/env bash
# `sh scripts/demo.sh --bridge` as a newcomer runs it: it installs and builds
# what it needs, starts the simulator and tqbridge, prints the counter page's
# address, serves the page, and on SIGINT (Ctrl-C) stops both and ends.
#
#   bash tests/demo/bridge-demo-test.sh      (BUILD_DIR as for the demo)
# TQ_DEMO_SECONDS bounds the wait for the address (install and build
# included; default 1200).
set -u
cd "$(dirname "$0")/../.."
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-demo-bridge.XXXXXX")
out=$work/demo.out
demo=
fail() {
  echo "FAIL: $*" >&2
  echo "---- the demo's output:" >&2
  tail -n 40 "$out" >&2
  [ -n "$demo" ] && kill "$demo" 2>/dev/null
  exit 1
}
trap 'rm -rf "$work"' EXIT

# The processes whose parent is PID, from /proc (no ps in a minimal root).
children() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    # "pid (comm) state ppid ...": the command may hold spaces, so cut after ')'.
    local rest
    rest=$(sed 's/.*) //' "$stat" 2>/dev/null) || continue
    set -- $rest
    [ "${2:-}" = "$1" ] && continue
    [ "${2:-}" = "$demo" ] && { local p=${stat#/proc/}; echo "${p%/stat}"; }
  done
}

# Job control: the demo runs in a process group of its own, as in a terminal,
# without SIGINT ignored as a plain background job would have it.
set -m
HTTP_PORT=0 sh scripts/demo.sh --bridge >"$out" 2>&1 </dev/null &
demo=$!
set +m

# 1. The address, within the deadline.
deadline=$((SECONDS + ${TQ_DEMO_SECONDS:-1200}))
address=
while [ -z "$address" ]; do
  kill -0 "$demo" 2>/dev/null || fail "the demo ended before it printed the counter page's address"
  [ "$SECONDS" -ge "$deadline" ] && fail "no counter page address within ${TQ_DEMO_SECONDS:-1200} s"
  address=$(sed -n 's|^.*The counter page: \(http://127\.0\.0\.1:[0-9]*/\).*$|\1|p' "$out")
  [ -z "$address" ] && sleep 0.2
done
port=${address#http://127.0.0.1:}
port=${port%/}
echo "the demo serves $address"
running=$(children)
names=$(for p in $running; do cat "/proc/$p/comm" 2>/dev/null; done | sort | tr '\n' ' ')
[ "$names" = "tqbridge tqsim " ] || fail "the demo should run tqbridge and tqsim, runs: $names"

# 2. GET / answers the page.
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to $address"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
IFS= read -r -t 20 status <&3 || fail "no answer to GET $address within 20 s"
case "$status" in "HTTP/1.1 200"*) ;; *) fail "GET $address answered: $status" ;; esac
page=
while IFS= read -r -t 20 line <&3; do page="$page$line"; done
exec 3>&-
case "$page" in *"<html"*) ;; *) fail "GET $address did not answer an HTML page" ;; esac
echo "GET / answered $status"

# 3. SIGINT to the demo's process group, as Ctrl-C sends it, stops both and
# ends the demo with exit 0.
kill -INT -- "-$demo"
deadline=$((SECONDS + 20))
while kill -0 "$demo" 2>/dev/null && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$demo/stat" 2>/dev/null)" != Z ]; do
  [ "$SECONDS" -ge "$deadline" ] && fail "the demo did not end within 20 s of SIGINT"
  sleep 0.1
done
wait "$demo"
rc=$?
demo=
[ "$rc" = 0 ] || fail "the demo ended with exit $rc after SIGINT"
for p in $running; do
  if [ -e "/proc/$p" ] && [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$p/stat" 2>/dev/null)" != Z ]; then
    fail "process $p ($(cat "/proc/$p/comm" 2>/dev/null)) is still running after the demo ended"
  fi
done
grep -q "stopping tqbridge and the simulator" "$out" || fail "the demo did not say it stopped both"
echo "SIGINT stopped tqbridge and tqsim; the demo ended with exit 0"
