#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to
# CMake's configure step, e.g. -DTALVANE_SANITIZE=address. JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
# The repository's own hooks (the commit subject's length), in a checkout only.
if [ -d .git ] || [ -f .git ]; then
  git config core.hooksPath .githooks 2>/dev/null || true
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
