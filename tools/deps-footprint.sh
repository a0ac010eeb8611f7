#!/usr/bin/env bash
# What the run command and the test command install on a fresh Debian 12 root.
#   tools/deps-footprint.sh [--install] [--run-command] [SET...]
# A SET is "run" or "test" (tools/install-deps.sh --list), or NAME=PKG,PKG,...
# (default: run test). As root: makes a minimal bookworm root with debootstrap
# (the install test's cached tarball) and, for each set on that untouched
# root, prints apt's figures: packages newly installed, download, disk space.
#   --install      then installs the sets for real, one after the other in
#                  that root, and prints the time of each (the downloads go to
#                  an empty folder, so the time includes them): with "run
#                  test", the second time is what the test command adds.
#   --run-command  once the run set is installed, runs tools/run.sh from a
#                  copy of the committed tree (as a fresh clone would be), and
#                  waits for the program's headless line: the run set
#                  suffices to build and start the program. Implies --install.
#                  The tree is the last commit's, or $BV5_FOOTPRINT_REV.
set -euo pipefail
cd "$(dirname "$0")/.."
start_time=$(date +%s)
say() { echo "deps-footprint [$(($(date +%s) - start_time)) s]: $*" >&2; }
fail() {
  echo "deps-footprint: FAILED: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || fail "run as root (debootstrap, chroot and mounts need it)"

install=0
run_command=0
sets=()
for arg in "$@"; do
  case $arg in
  --install) install=1 ;;
  --run-command) install=1 run_command=1 ;;
  run | test | *=*) sets+=("$arg") ;;
  *) fail "unknown argument $arg (see the head of $0)" ;;
  esac
done
((${#sets[@]})) || sets=(run test)
if ((run_command)) && [[ " ${sets[*]} " != *" run "* ]]; then
  fail "--run-command needs the set run"
fi

set_packages() {
  case $1 in
  *=*) tr ',' ' ' <<<"${1#*=}" ;;
  *) tools/install-deps.sh --list "$1" | tr '\n' ' ' ;;
  esac
}

source tools/fresh-root.sh
archives=$(mktemp -d /var/tmp/bv5-footprint-archives.XXXXXX)
fresh_root_remove=("$archives")
fresh_root footprint "$archives" footprint-debootstrap.log LC_ALL=C
in_root apt-get update -qq

# apt's own summary of an installation it is told not to make.
echo "Fresh bookworm minbase root, apt-get install --no-install-recommends:"
printf '%-8s %9s %10s %12s\n' set packages download "disk space"
for s in "${sets[@]}"; do
  read -r -a packages <<<"$(set_packages "$s")"
  out=$(in_root apt-get install --no-install-recommends --assume-no "${packages[@]}" 2>&1 || true)
  count=$(sed -n 's/^[0-9]* upgraded, \([0-9]*\) newly installed.*/\1/p' <<<"$out")
  download=$(sed -n 's/^Need to get \([0-9.,]* [kMG]B\).*/\1/p' <<<"$out")
  disk=$(sed -n 's/^After this operation, \([0-9.,]* [kMG]B\) of additional.*/\1/p' <<<"$out")
  [[ -n $count && -n $download && -n $disk ]] || { echo "$out" >&2; fail "no apt summary for $s"; }
  printf '%-8s %9s %10s %12s\n' "${s%%=*}" "$count" "$download" "$disk"
done
((install)) || exit 0

echo "Installed one after the other (downloads included):"
for s in "${sets[@]}"; do
  read -r -a packages <<<"$(set_packages "$s")"
  before=$(in_root dpkg-query -W -f='${Status}\n' | grep -c ' installed$')
  begin=$(date +%s.%N)
  in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" >"$cache/footprint-install.log" 2>&1 ||
    { tail -30 "$cache/footprint-install.log" >&2; fail "apt-get install ($s)"; }
  end=$(date +%s.%N)
  after=$(in_root dpkg-query -W -f='${Status}\n' | grep -c ' installed$')
  printf '%-8s %4d packages in %6.1f s\n' "${s%%=*}" $((after - before)) \
    "$(awk -v a="$begin" -v b="$end" 'BEGIN {print b - a}')"
  if ((run_command)) && [[ $s == run ]]; then
    say "tools/run.sh from a copy of the committed tree, with the run set only"
    mkdir -p "$root/src"
    git archive "${BV5_FOOTPRINT_REV:-HEAD}" | tar -x -C "$root/src"
    mkdir -p "$root/src/build/bin/Local/BV5_Tools_R8U8"
    printf '[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=%s\r\n' $((20000 + RANDOM % 20000)) \
      >"$root/src/build/bin/Local/BV5_Tools_R8U8/BV5_Tools_R8U8.ini"
    begin=$(date +%s)
    in_root HOME=/root BV5_CARD_SIM_DIR=/tmp/card-sim bash -c 'cd /src && exec tools/run.sh' \
      >"$cache/footprint-run.log" 2>&1 &
    program_pid=$!
    until grep -q 'running headless: card sim, listening on 127.0.0.2' "$cache/footprint-run.log"; do
      kill -0 "$program_pid" 2>/dev/null || { tail -30 "$cache/footprint-run.log" >&2; fail "tools/run.sh ended"; }
      sleep 2
    done
    printf 'run.sh   built and started headless in %d s: %s\n' $(($(date +%s) - begin)) \
      "$(grep -o 'running headless.*' "$cache/footprint-run.log")"
    kill -TERM "$program_pid" 2>/dev/null || true
    wait "$program_pid" || true
    program_pid=
  fi
done
