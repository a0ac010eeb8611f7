#!/usr/bin/env bash
# The run command: installs what building and running need (not the test
# bench), builds, and starts the program with the simulated card. Without a
# display it runs headless (Qt offscreen).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh run
# Compiler results are cached when ccache is installed (the test command
# installs it), keyed on paths relative to the checkout.
if command -v ccache >/dev/null 2>&1 && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD"
fi
# The tests are configured too once GoogleTest is there (the test command
# installs it), so that this shares build/ with the test command.
tests=OFF
if dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
  tests=ON
fi
cmake --preset default -DBV5_BUILD_TESTS=$tests >/dev/null
cmake --build --preset default -j "$(nproc)" --target BV5_Tools_R8U8 card-sim
# The settings live beside the executable, in Local/BV5_Tools_R8U8/.
mkdir -p build/bin/Local
exec build/bin/BV5_Tools_R8U8 "$@"
