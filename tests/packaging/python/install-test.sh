#!/bin/sh
# The Python package as a user installs it, without a package index: an sdist
# and a wheel built offline (--no-isolation: Debian's setuptools and wheel),
# installed into a venv that sees the system's site packages, and the tests run
# from that installed copy. Then a wheel that carries the native library as
# package data, found with TQCARDREADER_LIBRARY unset.
# Usage: install-test.sh PYTHON SOURCE_DIR VERSION LIBRARY
# The environment names TQSIM and TQ_MAKE_CARD; TQ_TEST_PRELOAD, when set, is
# preloaded into the test runs only (sanitizer runtimes).
set -eu
python=$1 source=$2 version=$3 library=$4
tests=$source/tests/packaging/python
if ! "$python" -c "import venv, setuptools, wheel, build" 2>/dev/null; then
  echo "$python lacks venv, setuptools, wheel or build (python3-venv python3-setuptools python3-wheel python3-build)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-py-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAILED: $*"; exit 1; }

# A copy of the package and the top-level CMakeLists.txt (the version's one
# place): the builds write their egg-info beside the sources they build.
copy_tree() {
  mkdir -p "$1/bindings"
  cp -R "$source/bindings/python" "$1/bindings/python"
  rm -rf "$1/bindings/python/build" "$1"/bindings/python/*.egg-info
  find "$1" -name __pycache__ -prune -exec rm -rf {} +
  rm -f "$1/bindings/python/tqcardreader/_built_version.py"
  cp "$source/CMakeLists.txt" "$1/CMakeLists.txt"
}

preloaded() {  # COMMAND...: with the sanitizer runtimes when they are asked for
  if [ -n "${TQ_TEST_PRELOAD:-}" ]; then
    env LD_PRELOAD="$TQ_TEST_PRELOAD" "$@"
  else
    "$@"
  fi
}

run_tests() {  # VENV_PYTHON TEST...: the tests against the venv's copy only
  venv_python=$1; shift
  (cd "$tests" && preloaded env -u PYTHONPATH "$venv_python" -m unittest "$@")
}

echo "== sdist and wheel, built offline"
copy_tree "$work/src"
"$python" -m build --no-isolation --outdir "$work/dist" "$work/src/bindings/python" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "python -m build --no-isolation"; }
sdist=$work/dist/tqcardreader-$version.tar.gz
wheel=$work/dist/tqcardreader-$version-py3-none-any.whl
[ -f "$sdist" ] && [ -f "$wheel" ] || { ls "$work/dist"; fail "expected $sdist and $wheel"; }
tar -tzf "$sdist" | grep -q "/tqcardreader/_built_version.py$" || fail "the sdist lacks its version file"

echo "== the wheel installed into a venv"
"$python" -m venv --system-site-packages --without-pip "$work/venv"
venv=$work/venv/bin/python
"$venv" -m pip install --no-index --no-deps --quiet "$wheel" || fail "pip install of the wheel"
env -u PYTHONPATH "$venv" - "$work/venv" "$version" <<'PY' || fail "installed metadata"
import importlib.metadata as md, os, sys
import tqcardreader
venv, version = sys.argv[1:]
assert os.path.realpath(tqcardreader.__file__).startswith(os.path.realpath(venv)), tqcardreader.__file__
assert tqcardreader.__version__ == version, (tqcardreader.__version__, version)
meta = md.metadata("tqcardreader")
assert meta["Version"] == version, meta["Version"]
assert meta["License"] == "MIT", meta["License"]
classifiers = meta.get_all("Classifier")
assert "Typing :: Typed" in classifiers and "License :: OSI Approved :: MIT License" in classifiers
assert "ctypes bindings" in meta["Description"]
files = [str(f) for f in md.files("tqcardreader")]
assert "tqcardreader/py.typed" in files, files
print("installed", tqcardreader.__version__, "from", os.path.dirname(tqcardreader.__file__))
PY
echo "== the tests from the installed copy"
run_tests "$venv" discover -v -s .

echo "== pip install of the source tree, offline (the documented command)"
"$python" -m venv --system-site-packages --without-pip "$work/venv-src"
"$work/venv-src/bin/python" -m pip install --no-build-isolation --no-index --no-deps --quiet \
  "$work/src/bindings/python" || fail "pip install --no-build-isolation"
got=$(cd "$work" && env -u PYTHONPATH "$work/venv-src/bin/python" -c "import tqcardreader; print(tqcardreader.__version__)")
[ "$got" = "$version" ] || fail "version $got from the source install, expected $version"

echo "== a wheel that carries the library"
copy_tree "$work/src-bundled"
cp -L "$library" "$work/src-bundled/bindings/python/tqcardreader/libtqcardreader.so.0"
"$python" -m build --no-isolation --wheel --outdir "$work/dist-bundled" \
  "$work/src-bundled/bindings/python" >"$work/build-bundled.log" 2>&1 ||
  { cat "$work/build-bundled.log"; fail "python -m build --wheel with the library"; }
set -- "$work"/dist-bundled/tqcardreader-"$version"-py3-none-linux_*.whl
[ -f "$1" ] || { ls "$work/dist-bundled"; fail "expected a py3-none-linux wheel"; }
bundled=$1
"$python" -m zipfile -l "$bundled" | grep -q "tqcardreader/libtqcardreader.so.0" ||
  fail "the wheel lacks the library"
"$python" -m venv --system-site-packages --without-pip "$work/venv-bundled"
"$work/venv-bundled/bin/python" -m pip install --no-index --no-deps --quiet "$bundled" ||
  fail "pip install of the wheel with the library"
(cd "$work" && preloaded env -u PYTHONPATH -u TQCARDREADER_LIBRARY -u LD_LIBRARY_PATH \
   "$work/venv-bundled/bin/python" - "$work/venv-bundled" <<'PY') || fail "the shipped library"
import os, sys
import tqcardreader
path = tqcardreader.load().path
assert os.path.realpath(path).startswith(os.path.realpath(sys.argv[1])), path
print("library from", path)
PY
TQCARDREADER_LIBRARY=/nonexistent/elsewhere.so LD_LIBRARY_PATH=/nonexistent \
  run_tests "$work/venv-bundled/bin/python" -v \
  test_reader.GenuineCardTests test_host_use.OneOwnerTests test_host_use.PortNameTests

# A Windows wheel: both DLLs, each in its architecture's folder, when
# TQ_WINDOWS_BUILD names a Windows build tree (and it the other one's).
echo "== a Windows wheel that carries the x86 and the x64 DLL"
windows_trees=""
if [ -n "${TQ_WINDOWS_BUILD:-}" ] && [ -f "$TQ_WINDOWS_BUILD/CMakeCache.txt" ]; then
  other=$(sed -n 's/^TQ_WINDOWS_OTHER_BUILD:PATH=//p' "$TQ_WINDOWS_BUILD/CMakeCache.txt")
  windows_trees="$TQ_WINDOWS_BUILD $other"
fi
copy_tree "$work/src-windows"
archs=""
for tree in $windows_trees; do
  arch=$(sed -n 's/^TQ_WINDOWS_ARCH:INTERNAL=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)
  [ -n "$arch" ] && [ -f "$tree/src/TQCardReader.dll" ] || continue
  mkdir -p "$work/src-windows/bindings/python/tqcardreader/$arch"
  cp "$tree/src/TQCardReader.dll" "$work/src-windows/bindings/python/tqcardreader/$arch/"
  archs="$archs $arch"
done
case "$archs" in
  *x86*x64* | *x64*x86*)
    "$python" -m build --no-isolation --wheel --outdir "$work/dist-windows" \
      "$work/src-windows/bindings/python" >"$work/build-windows.log" 2>&1 ||
      { cat "$work/build-windows.log"; fail "python -m build --wheel with both DLLs"; }
    windows_wheel=$work/dist-windows/tqcardreader-$version-py3-none-win32.win_amd64.whl
    [ -f "$windows_wheel" ] || { ls "$work/dist-windows"; fail "expected $windows_wheel"; }
    listing=$("$python" -m zipfile -l "$windows_wheel")
    for arch in x86 x64; do
      echo "$listing" | grep -q "tqcardreader/$arch/TQCardReader.dll" ||
        fail "the Windows wheel lacks $arch/TQCardReader.dll"
    done
    "$python" -m zipfile -e "$windows_wheel" "$work/windows-wheel"
    grep -qx "Tag: py3-none-win_amd64" "$work"/windows-wheel/tqcardreader-*.dist-info/WHEEL &&
      grep -qx "Tag: py3-none-win32" "$work"/windows-wheel/tqcardreader-*.dist-info/WHEEL ||
      fail "the Windows wheel's WHEEL file does not name win32 and win_amd64"
    echo "ok: $(basename "$windows_wheel") carries x86/ and x64/"
    ;;
  *) echo "note: no Windows wheel: TQ_WINDOWS_BUILD does not name built x86 and x64 trees" ;;
esac
echo "ok: Python package built, installed and tested from the venv"
