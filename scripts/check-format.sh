#!/bin/sh
# Fails when a C or C++ source differs from .clang-format. The deployment
# header keeps its fixed, generated layout.
cd "$(dirname "$0")/.."
bad=0
for f in $(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^src/config/deployment.h$'); do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
[ "$bad" = 0 ] && echo "all sources formatted"
exit $bad
