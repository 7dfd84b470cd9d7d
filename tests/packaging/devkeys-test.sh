#!/bin/sh
# A package must say whether it carries the public development deployment.
# With the source tree's header, cpack refuses unless asked explicitly, and
# the package it then makes names the development keys in its version and
# description; with a site's own header it packages plainly.
# Usage: devkeys-test.sh BUILD_DIR   (a Linux build tree; makes .deb files in a
# temporary directory, installs nothing)
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-devkeys-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failed=0
ok() { echo "ok: $1"; }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
note="development keys, not for production cards"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
header=$(realpath "$(cache TQ_DEPLOYMENT_HEADER)")
source_header=$(realpath "$(cache CMAKE_HOME_DIRECTORY)/src/config/deployment.h")

package() {  # DIR [cpack options]: cpack -G DEB into DIR; its log in DIR.log
  dir=$1
  shift
  (cd "$build" && cpack -G DEB -B "$dir" "$@") >"$dir.log" 2>&1
}

if [ "$header" = "$source_header" ]; then
  if package "$work/refused"; then
    fail "cpack packaged the development deployment without being asked"
  elif grep -q "public development deployment" "$work/refused.log" && ! ls "$work"/refused/*.deb >/dev/null 2>&1; then
    ok "cpack refuses the development deployment, saying why"
  else
    cat "$work/refused.log"; fail "cpack's refusal does not say why, or left a package"
  fi
  if package "$work/allowed" -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON; then
    deb=$(ls "$work"/allowed/*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    description=$(dpkg-deb -f "$deb" Description)
    case "$version" in *devkeys) ok "version $version";; *) fail "version $version lacks devkeys";; esac
    case "$description" in
      *"$note"*) ok "description names the development keys";;
      *) fail "description: $description";;
    esac
    case "$(basename "$deb")" in
      *devkeys*) ok "file name $(basename "$deb")";;
      *) fail "file name $(basename "$deb") lacks devkeys";;
    esac
    if dpkg-deb --contents "$deb" | grep -q 'doc/tqcardreader/DEVELOPMENT-KEYS.txt'; then
      ok "the package holds DEVELOPMENT-KEYS.txt"
    else
      fail "DEVELOPMENT-KEYS.txt is not in the package"
    fi
  else
    cat "$work/allowed.log"; fail "cpack with CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON"
  fi
else
  if package "$work/site"; then
    deb=$(ls "$work"/site/*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    case "$version$(dpkg-deb -f "$deb" Description)" in
      *devkeys* | *"$note"*) fail "a site's package is marked as a development one ($version)";;
      *) ok "a site's own deployment packages plainly ($version)";;
    esac
  else
    cat "$work/site.log"; fail "cpack of a site's deployment"
  fi
fi
[ "$failed" -eq 0 ]
