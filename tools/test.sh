#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs every
# test with ctest. Exits non-zero on any failure. Run again, it only rebuilds
# what changed.
#   tools/test.sh            normal build (preset "default", folder build/)
#   tools/test.sh asan-ubsan the same suite under the address and UB sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

tools/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
