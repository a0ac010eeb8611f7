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
# Compiler results are cached (ccache), keyed on paths relative to the checkout,
# so a fresh clone or a second build folder compiles only what really changed.
if command -v ccache >/dev/null 2>&1 && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
case "$preset" in default) build=build ;; asan-ubsan) build=build-asan ;; *) build=build-$preset ;; esac
rm -f "$build/gpio-vm.result"
status=0
ctest --preset "$preset" -j "$(nproc)" || status=$?
# ctest only lists a skipped test; say it loudly when the GPIO VM tests did not run.
if grep -qx "not run" "$build/gpio-vm.result" 2>/dev/null; then
  echo "!!!!! GPIO VM tests did not run: no test kernel. Get one with tools/build-test-kernel.sh," \
    "then BV5_TEST_KERNEL=\$(tools/build-test-kernel.sh) tools/test.sh !!!!!" >&2
fi
exit "$status"
