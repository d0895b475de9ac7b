#!/usr/bin/env bash
# Installs what the host needs, builds it without tests or benchmarks, and runs
# the service host with the plugin in the foreground. Stop it with Ctrl-C.
# Arguments go to velmora-host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh scripts/deps/host.txt
scripts/build.sh -DTALVANE_BUILD_TESTS=OFF -DTALVANE_BUILD_BENCH=OFF
exec "${BUILD_DIR:-build}/bin/velmora-host" "$@"
