#!/usr/bin/env bash
# Writes a PNG screenshot of each tab of the window into docs/screenshots/
# (offscreen, no display needed; under Xvfb or a desktop when DISPLAY is set).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
tools/install-deps.sh run
if command -v ccache >/dev/null 2>&1 && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD"
fi
# As in tools/run.sh: the tests stay configured once GoogleTest is there.
tests=OFF
if dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
  tests=ON
fi
cmake --preset default -DBV5_BUILD_TESTS=$tests >/dev/null
cmake --build --preset default -j "$(nproc)" --target ui-screenshots
build/bin/ui-screenshots "$out"
