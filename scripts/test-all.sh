#!/bin/sh
# Installs what is missing, builds every configuration and runs every test:
# the native suite, the 32-bit Windows build under Wine, and the suite again
# against a freshly generated deployment header.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 -j "$jobs"

# The end-to-end suite runs the Windows host under Wine against this build.
export TQ_WINDOWS_BUILD="$PWD/build/mingw32"
ctest --preset dev
ctest --test-dir build/mingw32 --output-on-failure -j 4

# A site's own deployment: generate a header and run the native suite on it.
mkdir -p build/generated-deployment
build/dev/tools/deploygen/tqdeploygen build/generated-deployment/deployment.h
cmake --preset dev -B build/dev-generated \
  -DTQ_DEPLOYMENT_HEADER="$PWD/build/generated-deployment/deployment.h" >/dev/null
cmake --build build/dev-generated -j "$jobs"
ctest --test-dir build/dev-generated --output-on-failure -j 8
