#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, and
# only those that are missing. Runs apt-get through sudo when not root; apt's
# output is kept in a log and shown only when it fails.
#   sh scripts/install-deps.sh         everything the tests need
#   sh scripts/install-deps.sh demo    only the Linux library, tqsim and tqcard
#                                      (the demo preset: no tests, benchmarks, bridge)
#   sh scripts/install-deps.sh bridge  those and tqbridge (-DTQ_BUILD_BRIDGE=ON)
set -e

need_i386=0
# The Linux build of the library, the simulator and tqcard.
demo_packages="cmake ninja-build g++ pkgconf libcli11-dev nlohmann-json3-dev libedit-dev"
# tqbridge: its HTTP server (Boost.Beast, header-only) and HTTPS (OpenSSL).
bridge_packages="$demo_packages libboost1.81-dev libssl-dev"
case "${1:-all}" in
  demo) packages="$demo_packages" ;;
  bridge) packages="$bridge_packages" ;;
  all)
    packages="$bridge_packages clang clang-format libgtest-dev googletest libgmock-dev
  libbenchmark-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 python3
  python3-venv python3-setuptools python3-wheel python3-build binutils help2man
  gnuplot-nox mono-mcs mono-runtime libmono-i18n-cjk4.0-cil libclang-rt-14-dev valgrind
  openssl python3-pytest python3-jsonschema python3-selenium chromium chromium-driver
  fonts-wqy-microhei" ;;
  *) echo "usage: install-deps.sh [all|demo|bridge]" >&2; exit 2 ;;
esac
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
    case "$p" in *:i386) need_i386=1 ;; esac
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing:$missing"
if [ "$need_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $SUDO dpkg --add-architecture i386
fi
log=$(mktemp "${TMPDIR:-/tmp}/tq-install-deps.XXXXXX")
if { $SUDO apt-get update -qq &&
     DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
   } >"$log" 2>&1; then
  rm -f "$log"
else
  cat "$log" >&2
  echo "installing the packages failed (the output above is kept in $log)" >&2
  exit 1
fi
