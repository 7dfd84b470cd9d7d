#!/bin/sh
# Compiles one header alone with the include roots and definitions of a
# layer's target. "pass": it must compile. "fail": it must not, and for the
# reason that the header is out of the layer's reach (not found), so that a
# broken header cannot pass for a refused include.
#   probe.sh pass|fail HEADER COMPILER [FLAGS...]
set -u
expect=$1 header=$2 compiler=$3
shift 3
out=$(echo | "$compiler" -std=c++20 -fsyntax-only -x c++ "$@" -include "$header" - 2>&1)
rc=$?
case "$expect" in
  pass)
    [ $rc -eq 0 ] && exit 0
    echo "$header does not compile within this layer:"; echo "$out"; exit 1 ;;
  fail)
    if [ $rc -eq 0 ]; then
      echo "$header compiles within this layer: a lower layer can reach a higher one"; exit 1
    fi
    if echo "$out" | grep -q "$header.*No such file"; then exit 0; fi
    echo "$header fails for another reason than being out of reach:"; echo "$out"; exit 1 ;;
esac
echo "usage: probe.sh pass|fail HEADER COMPILER [FLAGS...]"; exit 2
