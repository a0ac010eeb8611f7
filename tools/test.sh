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
# Tests on, also in a build folder that the run command configured without them.
cmake --preset "$preset" -DBV5_BUILD_TESTS=ON >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
case "$preset" in default) build=build ;; asan-ubsan) build=build-asan ;; *) build=build-$preset ;; esac
rm -f "$build/gpio-vm.result" "$build/ctest-junit.xml"
status=0
ctest --preset "$preset" -j "$(nproc)" --output-junit "$PWD/$build/ctest-junit.xml" || status=$?
# ctest names a skipped test without its reason: list every one with it.
echo
python3 tools/ctest-skips.py "$build/ctest-junit.xml" || status=1
if grep -qx "not run" "$build/gpio-vm.result" 2>/dev/null; then
  echo "!!!!! GPIO VM tests did not run: no test kernel. Build one (about 15 minutes; its packages" \
    "are installed as root or through sudo) and test again: tools/build-test-kernel.sh && tools/test.sh !!!!!" >&2
fi
exit "$status"
