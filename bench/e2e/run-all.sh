#!/bin/sh
# Runs every end-to-end benchmark and fault script against one build, one
# after the other, and keeps what they print.
#
#   bench/e2e/run-all.sh [BUILD_DIR] [OUTPUT_FILE]
#
# BUILD_DIR (default build) holds bin/BV5_Tools_R8U8, bin/card-sim and
# bin/bench_e2e; BENCH=path overrides the benchmark program. Takes about ten
# minutes. Run it on a quiet machine: the figures depend on the load.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
output=${2:-/tmp/bv5-e2e-results.txt}
bench=${BENCH:-$build/bin/bench_e2e}

run() {
    echo "\$ $*"
    "$@"
    echo "(exit status $?)"
    echo
}

{
    echo "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
    run "$bench" all
    # Bursts with the program run as an ordinary user, whose receive buffer
    # the system caps at net.core.rmem_max.
    echo "net.core.rmem_max = $(cat /proc/sys/net/core/rmem_max)"
    run "$bench" --user nobody burst 50000
    run "$bench" --user nobody burst 200000
    run python3 "$here/tools/faults/driver_faults.py" --build "$build"
    run python3 "$here/tools/faults/settings_folder.py" --build "$build"
    run python3 "$here/tools/faults/kill_saves.py" --build "$build"
    run python3 "$here/tools/faults/flood.py" --build "$build"
    echo "== done, load $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$output"
