#!/bin/sh
# Runs a Windows program under Wine in a private prefix, so tests never touch
# a user's own Wine setup. TQ_WINEPREFIX may name a prefix to reuse; the
# first caller creates it while the others wait on a lock. Without a program
# it only makes the prefix ready (the prefix, its server).
#
# The prefix's wineserver is started here, under the lock, with its output in
# $TQ_WINEPREFIX.log, before the program: a server that the program started
# itself would inherit the program's stdout and stderr, so whoever reads them
# (a test's pipe) would wait on the server, or the server would block in a
# write nobody reads, and every later Wine program with it. (A server that
# ends in the instant between the check below and the program's start, after
# TQ_WINESERVER_LINGER idle seconds, is started by the program again; the
# harnesses read every pipe to its end, so that costs that many seconds at
# most, never a hang.)
set -e
if [ -z "$TQ_WINEPREFIX" ]; then
  TQ_WINEPREFIX="${TMPDIR:-/tmp}/tqcardreader-wine-$(id -u)"
fi
export WINEPREFIX="$TQ_WINEPREFIX" WINEDEBUG=-all
# How long the server stays after its last program (seconds): long enough
# for the next test program to find it, short enough to leave nothing behind.
linger=${TQ_WINESERVER_LINGER:-30}
log="$WINEPREFIX.log"
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.tq-ready" ]; then
    # A first use: wineboot starts a server of its own; wait until it has
    # gone, so that the one started below is the prefix's.
    { wineboot -i && wineserver -w; } </dev/null >>"$log" 2>&1 9>&- || true
    : >"$WINEPREFIX/.tq-ready"
  fi
  # Starts the server, or exits 2 at once when the prefix has one.
  status=0
  # Not the lock's descriptor: the server would hold the lock for its life.
  wineserver -p"$linger" </dev/null >>"$log" 2>&1 9>&- || status=$?
  if [ "$status" != 0 ] && [ "$status" != 2 ]; then
    echo "wine-run.sh: wineserver for $WINEPREFIX did not start (exit $status; see $log)" >&2
    exit 1
  fi
) 9>"$WINEPREFIX.lock"
[ $# -eq 0 ] && exit 0
exec wine "$@"
