#!/usr/bin/env bash
# The version stamp of a git checkout is the last commit's time, not the clock,
# so that configuring again and rebuilding with nothing changed compiles nothing.
#   version_stamp_commit.sh SOURCE_DIR CMAKE
set -u
src=$1 cmake=$2
epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || {
  echo "NOT RUN: $src is not a git checkout (or git is missing); the stamp follows the configure time"
  exit 77
}
expected=$(date -u -d "@$epoch" +'%Y %m %d %H %M' | awk '{printf "%d.%d.0.%d\n", $1, $2 * 100 + $3, $4 * 100 + $5}')
got=$(env -u SOURCE_DATE_EPOCH "$cmake" -P "$src/ui/version/VersionStamp.cmake" 2>&1)
if [[ "$got" != "$expected" ]]; then
  echo "expected the last commit's time $expected (commit time $epoch), got '$got'"
  exit 1
fi
# SOURCE_DATE_EPOCH still wins over the commit.
got=$(SOURCE_DATE_EPOCH=1704994800 "$cmake" -P "$src/ui/version/VersionStamp.cmake" 2>&1)
if [[ "$got" != "2024.111.0.1740" ]]; then
  echo "expected 2024.111.0.1740 from SOURCE_DATE_EPOCH, got '$got'"
  exit 1
fi
echo "stamp $expected follows the last commit"
