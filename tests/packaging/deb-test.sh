#!/bin/sh
# Builds the Debian package of a build tree, installs it with apt-get, builds
# and runs a host program against the installed package (pkg-config and CMake,
# from the system paths alone), then removes the package again.
# Runs as root (CI). Usage: deb-test.sh BUILD_DIR   (CC names the C compiler)
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
[ "$(id -u)" -eq 0 ] || { echo "deb-test.sh installs a package: run it as root"; exit 1; }
if dpkg-query -W -f='${Status}' tqcardreader 2>/dev/null | grep -q "install ok installed"; then
  echo "tqcardreader is already installed on this machine; remove it first"
  exit 1
fi

# Another install on the machine may hold dpkg's lock: wait for it, up to 5 minutes.
apt_wait="-o DPkg::Lock::Timeout=300"
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-deb-test.XXXXXX")
installed=0
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get $apt_wait remove -y -qq tqcardreader >/dev/null 2>&1 || true
    dpkg --purge tqcardreader >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

(cd "$build" && rm -f tqcardreader_*.deb && cpack -G DEB -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAILED: cpack -G DEB"; exit 1; }
deb=$(ls "$build"/tqcardreader_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  \1:/p'
dpkg-deb --contents "$deb" | awk '{print "  " $6 ($7 != "" ? " " $7 " " $8 : "")}'

# The package carries the project version, its documentation and man pages.
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
got=$(dpkg-deb -f "$deb" Version)
# A package of the development deployment says so in its version.
case "$got" in
  "$want" | "$want~devkeys") ok "package version $got" ;;
  *) fail "package version $got, want $want" ;;
esac
contents=$(dpkg-deb --contents "$deb")
missing=""
for f in /usr/share/doc/tqcardreader/copyright /usr/share/doc/tqcardreader/README.md \
         /usr/share/doc/tqcardreader/CHANGELOG.md /usr/share/man/man1/tqcard.1.gz \
         /usr/share/man/man1/tqsim.1.gz /usr/share/man/man1/tqbridge.1.gz \
         /usr/bin/tqbridge /usr/lib/systemd/user/tqbridge.service; do
  echo "$contents" | grep -q " \.$f\$" || missing="$missing $f"
done
if [ -z "$missing" ]; then ok "documentation and man pages in the package"; else fail "not in the package:$missing"; fi

# ldconfig runs through libc-bin's trigger: no maintainer script, so that
# removing the package leaves nothing that only a purge would take away.
control=$(dpkg-deb --info "$deb")
if echo "$control" | grep -q " triggers " && ! echo "$control" | grep -Eq " (postinst|postrm|preinst|prerm) "; then
  ok "ldconfig by trigger, no maintainer scripts"
else
  echo "$control"; fail "maintainer scripts in the package, or no ldconfig trigger"
fi
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
unstripped=""
for f in usr/bin/tqcard usr/bin/tqsim usr/bin/tqbridge usr/lib/libtqcardreader.so.0; do
  if readelf -S --wide "$work/unpacked/$f" | grep -Eq '\.(debug_info|symtab) '; then unstripped="$unstripped $f"; fi
done
if [ -z "$unstripped" ]; then ok "programs and library stripped"; else fail "debug symbols in:$unstripped"; fi
echo "  package $(wc -c <"$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# apt-get wants a path it can tell from a package name.
cp "$deb" "$work/"
if DEBIAN_FRONTEND=noninteractive apt-get $apt_wait install -y -qq "$work/$(basename "$deb")" \
     >"$work/apt.log" 2>&1; then
  installed=1
  ok "apt-get install"
else
  cat "$work/apt.log"; echo "FAILED: apt-get install"; exit 1
fi

# pkg-config and the loader from the system paths, no help from the caller.
# shellcheck disable=SC2086 # the flags are words
if flags=$(pkg-config --cflags --libs tqcardreader) &&
   "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer-cmake/consumer.c" $flags \
     -o "$work/consumer-pc" 2>"$work/pc.log"; then
  ok "pkg-config consumer built ($flags)"
  if "$work/consumer-pc" >"$work/run-pc.out" 2>&1; then
    ok "pkg-config consumer ran"
  else
    cat "$work/run-pc.out"; fail "pkg-config consumer run"
  fi
else
  cat "$work/pc.log" 2>/dev/null || true; fail "pkg-config consumer did not build"
fi

# CMake finds the package in /usr without a prefix path; the consumer reads a
# card number from the packaged simulator.
tqsim --no-control --ready-file "$work/sim.ready" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
tries=0
while [ ! -s "$work/sim.ready" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
if cmake -S "$here/consumer-cmake" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
     >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
  ok "find_package consumer built"
  if [ -s "$work/sim.ready" ] &&
     TQCARD_COM5=$(cat "$work/sim.ready") "$work/cmake-build/consumer" 5 >"$work/run-cmake.out" 2>&1 &&
     grep -q "card number 1295788826" "$work/run-cmake.out"; then
    ok "find_package consumer ran, card number from the packaged simulator"
  else
    cat "$work/run-cmake.out" "$work/sim.err" 2>/dev/null || true
    fail "find_package consumer run"
  fi
else
  cat "$work/cmake.log"; fail "find_package consumer did not build"
fi
if tqcard --help >/dev/null 2>&1; then ok "packaged tqcard starts"; else fail "packaged tqcard"; fi
# A build of the development deployment says so on a second line.
case "$got" in
  *~devkeys) want_version="tqcard $want
built with the development keys: not for production cards" ;;
  *) want_version="tqcard $want" ;;
esac
if [ "$(tqcard --version 2>&1)" = "$want_version" ]; then ok "packaged tqcard --version"; else fail "packaged tqcard --version: $(tqcard --version 2>&1)"; fi
if [ "$(tqbridge --version 2>&1)" = "tqbridge $want" ]; then ok "packaged tqbridge --version"; else fail "packaged tqbridge --version"; fi
# The unit starts the binary the package installed.
unit=/usr/lib/systemd/user/tqbridge.service
if [ -x "$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")" ]; then ok "the bridge's unit names the packaged binary"; else fail "the bridge's unit names no installed binary"; fi
if man -w tqcard >/dev/null 2>&1 || [ -s /usr/share/man/man1/tqcard.1.gz ]; then
  ok "man page of tqcard installed"
else
  fail "man page of tqcard not installed"
fi
# The page tells the environment the tool reads.
page=$(gzip -dc /usr/share/man/man1/tqcard.1.gz)
missing=""
for v in ENVIRONMENT TQCARD_PORT 'TQCARD_COM' TQCARD_TRACE NO_COLOR; do
  echo "$page" | grep -q "$v" || missing="$missing $v"
done
if [ -z "$missing" ]; then ok "man tqcard has its ENVIRONMENT section"; else fail "man tqcard lacks:$missing"; fi
if gzip -dc /usr/share/man/man1/tqbridge.1.gz | grep -q '/usr/share/doc/tqcardreader/docs/bridge.md'; then
  ok "man tqbridge names the installed bridge.md"
else
  fail "man tqbridge does not name /usr/share/doc/tqcardreader/docs/bridge.md"
fi
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

if DEBIAN_FRONTEND=noninteractive apt-get $apt_wait remove -y -qq tqcardreader >"$work/remove.log" 2>&1; then
  installed=0
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' tqcardreader 2>/dev/null || true)
  case "$state" in
    "" | un*) ok "removed without a purge left to do" ;;
    *) fail "after apt-get remove the package is in state '$state'" ;;
  esac
  dpkg --purge tqcardreader >/dev/null 2>&1 || true
  if [ -e /usr/include/tqcardreader.h ] || pkg-config --exists tqcardreader; then
    fail "files left behind after apt-get remove"
  else
    ok "apt-get remove"
  fi
else
  cat "$work/remove.log"; fail "apt-get remove"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
