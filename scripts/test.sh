#!/usr/bin/env bash
# Installs what is missing, builds with the tests on (whatever the build tree
# was configured with before) and runs the whole suite; finding no tests is an
# error. CMAKE_ARGS go to CMake; extra arguments go to ctest, e.g. -L concurrency.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh scripts/deps/host.txt scripts/deps/tests.txt
# shellcheck disable=SC2086
scripts/build.sh ${CMAKE_ARGS:-} -DTALVANE_BUILD_TESTS=ON
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --no-tests=error -j "${JOBS:-$(nproc)}" --timeout 300 "$@"
