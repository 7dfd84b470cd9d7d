#!/bin/sh
# Runs the end-to-end suites as an ordinary user, as hosts run in the field:
# root passes file permissions and TIOCEXCL, so a suite run as root cannot
# see a port that stays locked or a device the user may not open.
#
# Usage: tests/unprivileged/run-e2e.sh BUILD_DIR [WINDOWS_BUILD_DIR]
# With a Windows build the host suites also run tqhost.exe on the DLL under
# Wine, as the same user, in a Wine prefix of that user's own.
#
# As root the suites run as nobody (setpriv); the folders above the tree get
# search permission (o+x) for the run if they lack it, and get their modes
# back afterwards. As any other user they simply run as that user.
set -eu
build=$(cd "$1" && pwd)
windows=${2:+$(cd "$2" && pwd)}
here=$(cd "$(dirname "$0")/../.." && pwd)

run_user=""
restore=""
cleanup() {
  for dir in $restore; do
    chmod o-x "$dir" || true
  done
  if [ -n "${work:-}" ]; then
    rm -rf "$work"
  fi
}
trap cleanup EXIT

work=$(mktemp -d)
chmod 0755 "$work"
if [ "$(id -u)" = 0 ]; then
  uid=65534
  gid=65534
  as_user() { setpriv --reuid=$uid --regid=$gid --clear-groups "$@"; }
  # Every folder from / down to the trees must be searchable by the user.
  for tree in "$build" "$here" ${windows:+"$windows"}; do
    dir=$tree
    while [ "$dir" != / ]; do
      if ! as_user test -x "$dir"; then
        chmod o+x "$dir"
        restore="$restore $dir"
      fi
      dir=$(dirname "$dir")
    done
  done
  chown $uid:$gid "$work"
  run_user=nobody
else
  as_user() { "$@"; }
  run_user=$(id -un)
fi
mkdir -p "$work/home" "$work/tmp"
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$work/home" "$work/tmp"
fi

echo "end-to-end suites as $run_user (uid $(as_user id -u))"
# The suites wait on the line, not on the processor: run them side by side.
# The toolkit's own-link tests open the simulator's pty beside the library's context.
suites="e2e_tests host_e2e_tests transparency_e2e_tests exclusive_open_tests toolkit_tests"
for suite in $suites; do
  case $suite in
    toolkit_tests) exe=$build/tests/tools/$suite ;;
    *) exe=$build/tests/e2e/$suite ;;
  esac
  (
    rc=0
    # The caller's Wine prefix is not the user's: the default one goes under TMPDIR.
    as_user env -u TQ_WINEPREFIX HOME="$work/home" TMPDIR="$work/tmp" \
      ${windows:+TQ_WINDOWS_BUILD="$windows"} \
      "$exe" --gtest_brief=1 >"$work/$suite.log" 2>&1 || rc=$?
    echo $rc >"$work/$suite.rc"
  ) &
done
wait
failed=0
for suite in $suites; do
  if [ "$(cat "$work/$suite.rc")" != 0 ]; then
    echo "$suite: FAILED as $run_user" >&2
    tail -n 40 "$work/$suite.log" >&2
    failed=1
  else
    echo "$suite: $(grep -E '^\[  PASSED  \]' "$work/$suite.log" || true)" \
         "$(grep -E '^\[  SKIPPED \] [0-9]' "$work/$suite.log" || true)"
  fi
done
exit $failed
