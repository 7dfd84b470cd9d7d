#!/bin/sh
# What an installation carries besides the library: the project version in
# every place that shows it (the header's macros, seen by a compiled host, the
# soname, tqcard --version, tqsim --version, the pkg-config file) and the
# documentation (README, CHANGELOG, LICENSE, docs/, man pages of both programs).
# Usage: installed-tree-test.sh BUILD_DIR VERSION [DEVELOPMENT_KEYS: ON|OFF]
#   (CC names the C compiler)
set -eu
build=$(cd "$1" && pwd)
version=$2
development_keys=${3:-OFF}
major=${version%%.*}
cc=${CC:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-installed-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
expect() { # what got wanted
  if [ "$2" = "$3" ]; then ok "$1: $2"; else fail "$1: got '$2', want '$3'"; fi
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAILED: cmake --install"; exit 1; }

# A host compiled against the installed header sees the version macros.
cat >"$work/version.c" <<'C'
#include <stdio.h>
#include <tqcardreader.h>
int main(void) {
    printf("%d.%d.%d %s\n", TQCARDREADER_VERSION_MAJOR, TQCARDREADER_VERSION_MINOR,
           TQCARDREADER_VERSION_PATCH, TQCARDREADER_VERSION_STRING);
    return 0;
}
C
if "$cc" -std=c99 -Wall -Werror -I"$prefix/include" "$work/version.c" -o "$work/version" \
     2>"$work/cc.log"; then
  expect "header version macros" "$("$work/version")" "$version $version"
else
  cat "$work/cc.log"; fail "a host does not compile against the installed header"
fi

lib=$(find "$prefix" -name "libtqcardreader.so.$version" | head -n 1)
if [ -n "$lib" ]; then
  expect "soname" "$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')" "libtqcardreader.so.$major"
else
  fail "no libtqcardreader.so.$version installed"
fi
# A build of the development deployment says so on a second line.
expect "tqcard --version" "$("$prefix/bin/tqcard" --version 2>&1 | head -n 1)" "tqcard $version"
case "$development_keys" in
  ON) expect "tqcard --version names the development keys" \
        "$("$prefix/bin/tqcard" --version 2>&1 | sed -n 2p)" \
        "built with the development keys: not for production cards" ;;
esac
expect "tqsim --version" "$("$prefix/bin/tqsim" --version 2>&1)" "tqsim $version"
expect "tqbridge --version" "$("$prefix/bin/tqbridge" --version 2>&1)" "tqbridge $version"
pc=$(find "$prefix" -name tqcardreader.pc | head -n 1)
expect "pkg-config version" "$(sed -n 's/^Version: //p' "$pc")" "$version"

docs="$prefix/share/doc/tqcardreader"
missing=""
for f in README.md CHANGELOG.md LICENSE copyright docs/tqcard.md docs/bindings.md; do
  [ -s "$docs/$f" ] || missing="$missing $f"
done
if [ -z "$missing" ]; then ok "documentation in share/doc/tqcardreader"; else fail "missing:$missing"; fi
grep -q "^## \[$version\]" "$docs/CHANGELOG.md" && ok "CHANGELOG has $version" ||
  fail "CHANGELOG.md has no section for $version"
grep -q "MIT License" "$docs/LICENSE" && ok "LICENSE is MIT" || fail "LICENSE is not the MIT licence"

for program in tqcard tqsim; do
  page="$prefix/share/man/man1/$program.1.gz"
  if [ ! -s "$page" ]; then
    fail "no man page $program.1.gz"
    continue
  fi
  # The page names the program and its version, and documents its options.
  if gzip -dc "$page" | grep -q "^\.TH $(echo "$program" | tr '[:lower:]' '[:upper:]') .*$program $version" &&
     gzip -dc "$page" | grep -q 'help'; then
    ok "man page of $program"
  else
    fail "man page of $program lacks its name, version or options"
  fi
done

# The environment the tool reads is in its page, and the bridge's page names
# its manual where an installation keeps it.
if [ -s "$prefix/share/man/man1/tqcard.1.gz" ]; then
  environment=$(gzip -dc "$prefix/share/man/man1/tqcard.1.gz" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p')
  missing=""
  for v in TQCARD_PORT TQCARD_COM TQCARD_TRACE NO_COLOR; do
    printf '%s\n' "$environment" | grep -q "^\\.B $v" || missing="$missing $v"
  done
  if [ -n "$environment" ] && [ -z "$missing" ]; then ok "man tqcard: ENVIRONMENT"; else fail "man tqcard: ENVIRONMENT lacks:${missing:- the section}"; fi
fi
if [ -s "$prefix/share/man/man1/tqbridge.1.gz" ]; then
  if gzip -dc "$prefix/share/man/man1/tqbridge.1.gz" | grep -q 'share/doc/tqcardreader/docs/bridge\.md'; then
    ok "man tqbridge names the installed bridge.md"
  else
    fail "man tqbridge does not name share/doc/tqcardreader/docs/bridge.md"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
