#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the address and undefined-behaviour
# sanitizers, then runs each for a bounded time.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60 s, all targets)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(fuzz_dispatch fuzz_settings fuzz_val); fi

BV5_WITH_FUZZ=1 tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
export BV5_CARD_SIM_DIR="$(mktemp -d)"
status=0
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${seconds}s"
  if ! "build-fuzz/bin/$t" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/$t-" "$corpus" 2>&1 | tail -n 12; then
    status=1
  fi
done
rm -rf "$BV5_CARD_SIM_DIR"
exit $status
