#!/usr/bin/env bash
# The program end to end on a GPIO chip inside the test VM: bench_gpio_e2e
# starts a copy of BV5_Tools_R8U8 with --card gpio:... on a gpio-sim chip and
# --reactive (--tick: without it), and measures edge -> notification and
# command -> output line over loopback UDP. Prints its figures.
#
#   bench/gpio/run-e2e.sh [SAMPLES] [--tick] [--debounce MS] [--sim]
#
# --sim: the same measurement on the simulated card, the program's own share
# of the figures in this VM.
#
# The kernel must have networking: $BV5_BENCH_KERNEL, else the one
# `tools/build-test-kernel.sh --net` built and cached (the test kernel has
# none). Needs the default build.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build --preset default --target bench_gpio bench_gpio_e2e BV5_Tools_R8U8 >/dev/null
kernel=${BV5_BENCH_KERNEL:-$(tools/build-test-kernel.sh --net --cached || true)}
[[ -n "$kernel" ]] || {
  echo "no kernel with networking: run tools/build-test-kernel.sh --net (or set BV5_BENCH_KERNEL)" >&2
  exit 1
}
samples=300
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  samples=$1
  shift
fi
program=$(realpath build/bin/BV5_Tools_R8U8)
plugin=$(find /usr/lib -path '*qt6/plugins/platforms/libqoffscreen.so' | head -1)
[[ -n "$plugin" ]] || { echo "Qt's offscreen platform plugin is missing" >&2; exit 1; }
BV5_TEST_KERNEL=$kernel BV5_REQUIRE_VM_TESTS=1 tools/gpio-vm.sh --with "$program" --with "$plugin" \
  build/bin/bench_gpio_e2e "$program" "$samples" "$(build/bin/bench_gpio tsc-mhz)" "$@" |
  grep -v -e '^bv5\.card' -e '^$'
