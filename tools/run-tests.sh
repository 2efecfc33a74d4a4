#!/bin/sh
# Installs what is missing, builds everything and runs the whole test suite.
# BUILD_DIR and CMAKE_ARGS may be set, e.g. for the sanitizer build:
#   BUILD_DIR=build-asan CMAKE_ARGS=-DMIRELTO_SANITIZE=ON tools/run-tests.sh
# and CTEST_ARGS, e.g. CTEST_ARGS="-R tst_alpaca" for some suites only.
set -e
cd "$(dirname "$0")/.."
tools/setup-debian.sh
BUILD_DIR=${BUILD_DIR:-build}
# The tests build and check the Debian package from this build, so its
# prefix is /usr even in a build folder configured before that was the
# default (CMake keeps a cached prefix).
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DCMAKE_INSTALL_PREFIX=/usr $CMAKE_ARGS
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 300 $CTEST_ARGS
