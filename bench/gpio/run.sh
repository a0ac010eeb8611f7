#!/usr/bin/env bash
# Runs the GPIO backend benchmark inside the test VM (tools/gpio-vm.sh) and
# prints its figures. Needs the default build and a test kernel:
#   BV5_TEST_KERNEL=/path/to/bzImage bench/gpio/run.sh [calls | latency [SAMPLES]]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build --preset default --target bench_gpio >/dev/null
BV5_REQUIRE_VM_TESTS=1 tools/gpio-vm.sh build/bin/bench_gpio "$@" | grep -v -e '^bv5\.card' -e '^$'
