#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, and
# only those that are missing. Runs apt-get through sudo when not root.
set -e

need_i386=0
packages="cmake ninja-build g++ clang clang-format libgtest-dev googletest libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev g++-mingw-w64-i686 wine wine32:i386 python3 binutils
  gnuplot-nox pkgconf mono-mcs mono-runtime libmono-i18n-cjk4.0-cil libclang-rt-14-dev valgrind
  libboost1.81-dev python3-pytest python3-jsonschema python3-selenium chromium chromium-driver
  fonts-wqy-microhei"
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
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
