#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the program with
# the simulated card. Without a display it runs headless (Qt offscreen).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target BV5_Tools_R8U8 card-sim
# The settings live beside the executable, in Local/BV5_Tools_R8U8/.
mkdir -p build/bin/Local
exec build/bin/BV5_Tools_R8U8 "$@"
