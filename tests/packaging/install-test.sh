#!/bin/sh
# Installs a build tree into a temporary prefix and takes the library in from
# there the two ways a host project does: a CMake consumer (find_package) and
# a plain compiler line from pkg-config. Both consumers run; the CMake one also
# reads a card number from the installed simulator.
# Usage: install-test.sh BUILD_DIR   (CC names the C compiler, default cc;
# TQ_HOST_PRELOAD, if set, is preloaded into the consumers: the sanitizer
# runtimes that a sanitized library needs loaded first)
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-install-test.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
host() { LD_PRELOAD="${TQ_HOST_PRELOAD:-${LD_PRELOAD:-}}" "$@"; }
passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAILED: cmake --install"; exit 1; }

pc=$(find "$prefix" -name tqcardreader.pc)
missing=""
for f in include/tqcardreader.h bin/tqcard bin/tqsim; do
  [ -e "$prefix/$f" ] || missing="$missing $f"
done
[ -n "$pc" ] || missing="$missing tqcardreader.pc"
[ -n "$(find "$prefix" -name tqcardreaderConfig.cmake)" ] || missing="$missing tqcardreaderConfig.cmake"
[ -n "$(find "$prefix" -name 'libtqcardreader.so.0')" ] || missing="$missing libtqcardreader.so.0"
if [ -z "$missing" ]; then ok "installed files"; else fail "not installed:$missing"; fi

# The installed tool must find the installed library on its own.
if "$prefix/bin/tqcard" --help >/dev/null 2>"$work/tqcard.err"; then
  ok "installed tqcard starts"
else
  cat "$work/tqcard.err"; fail "installed tqcard does not start"
fi

# A simulator from the prefix with its blank card (serial 0x4D3C2B1A).
"$prefix/bin/tqsim" --no-control --ready-file "$work/sim.ready" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
tries=0
while [ ! -s "$work/sim.ready" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
[ -s "$work/sim.ready" ] || { cat "$work/sim.err"; fail "installed tqsim gave no pty"; }

# 1. CMake: find_package from the prefix only.
if cmake -S "$here/consumer-cmake" -B "$work/cmake-build" -G Ninja \
     -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
     >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
  found=$(sed -n 's/^tqcardreader_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
  case "$found" in
    "$prefix"/*) ok "find_package consumer built (package from $found)" ;;
    *) fail "find_package took the package from $found, not from the prefix" ;;
  esac
  if ldd "$work/cmake-build/consumer" | grep -q "$prefix/"; then
    ok "find_package consumer links the installed library"
  else
    ldd "$work/cmake-build/consumer"; fail "find_package consumer does not load the installed library"
  fi
  if TQCARD_COM5=$(cat "$work/sim.ready") host "$work/cmake-build/consumer" 5 >"$work/run1.out" 2>&1 &&
     grep -q "card number 1295788826" "$work/run1.out"; then
    ok "find_package consumer ran, card number from the simulator"
  else
    cat "$work/run1.out"; fail "find_package consumer run"
  fi
else
  cat "$work/cmake.log"; fail "find_package consumer did not build"
fi

# 2. pkg-config: nothing but the prefix's .pc file is looked at.
pcdir=$(dirname "$pc")
if flags=$(PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" pkg-config --cflags --libs tqcardreader) &&
   libdir=$(PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" pkg-config --variable=libdir tqcardreader); then
  # shellcheck disable=SC2086 # the flags are words
  if "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer-cmake/consumer.c" $flags \
       -o "$work/consumer-pc" 2>"$work/pc.log"; then
    ok "pkg-config consumer built ($flags)"
    if LD_LIBRARY_PATH="$libdir" host "$work/consumer-pc" >"$work/run2.out" 2>&1; then
      ok "pkg-config consumer ran against $libdir"
    else
      cat "$work/run2.out"; fail "pkg-config consumer run"
    fi
  else
    cat "$work/pc.log"; fail "pkg-config consumer did not build"
  fi
else
  fail "pkg-config does not know tqcardreader from $pcdir"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
