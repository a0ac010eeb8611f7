#!/usr/bin/env bash
# Writes a PNG screenshot of each tab of the window into docs/screenshots/
# (offscreen, no display needed; under Xvfb or a desktop when DISPLAY is set).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ui-screenshots
export BV5_CARD_SIM_DIR="$(mktemp -d)"
build/bin/ui-screenshots "$out"
rm -rf "$BV5_CARD_SIM_DIR"
