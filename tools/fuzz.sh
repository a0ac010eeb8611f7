#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the address and undefined-behaviour
# sanitizers, then runs each for a bounded time.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60 s, all targets)
# Any sanitizer report or crash ends that target's run: the script then prints
# the report in full, keeps the input as build-fuzz/<target>-crash-*, and exits
# non-zero. A successful run prints its final figures (execs per second).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(fuzz_dispatch fuzz_settings fuzz_val fuzz_osc); fi

BV5_WITH_FUZZ=1 tools/install-deps.sh run
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}" fuzz_canary
export BV5_CARD_SIM_DIR="$(mktemp -d)"
logs="$(mktemp -d)"
trap 'rm -rf "$BV5_CARD_SIM_DIR" "$logs"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The lines of a run that are not its progress lines ("#1234 NEW ..."): the
# report, when there is one, with its stack.
report() { grep -v -E '^#[0-9]+[[:space:]]' "$1" || true; }

# A build whose sanitizer reports do not stop the run would pass any bug unseen.
printf 'UB' >"$logs/canary-input"
if build-fuzz/bin/fuzz_canary "$logs/canary-input" >"$logs/canary.log" 2>&1 ||
   ! grep -q 'runtime error' "$logs/canary.log"; then
  report "$logs/canary.log"
  echo "FAILED: an undefined-behaviour report does not stop the fuzzers in this build" >&2
  exit 1
fi

status=0
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${seconds}s"
  log="$logs/$t.log"
  # Seeds kept in the tree (tools/fuzz/seeds/TARGET, read only) start a
  # target where random bytes rarely go: valid packets written by a real peer.
  seeds=()
  if [[ -d tools/fuzz/seeds/$t ]]; then seeds=("tools/fuzz/seeds/$t"); fi
  if "build-fuzz/bin/$t" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/$t-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 12 "$log"
  else
    report "$log"
    echo "FAILED: $t (report above; input kept as build-fuzz/$t-*)" >&2
    status=1
  fi
done
exit $status
