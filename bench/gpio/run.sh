#!/usr/bin/env bash
# Runs the GPIO backend benchmark inside the test VM (tools/gpio-vm.sh) and
# prints its figures. Needs the default build and a test kernel:
#   BV5_TEST_KERNEL=/path/to/bzImage bench/gpio/run.sh [calls | latency [SAMPLES]]
# The latency figures are stamped with the time stamp counter, which qemu
# takes from the host: its rate is measured here, on the host, first.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build --preset default --target bench_gpio >/dev/null
args=("$@")
if [[ "${1:-}" == latency ]]; then
  args=(latency "${2:-300}" "$(build/bin/bench_gpio tsc-mhz)")
fi
BV5_REQUIRE_VM_TESTS=1 tools/gpio-vm.sh build/bin/bench_gpio "${args[@]}" | grep -v -e '^bv5\.card' -e '^$'
