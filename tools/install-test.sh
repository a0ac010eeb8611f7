#!/usr/bin/env bash
# Install test: the Debian package in a fresh Debian 12 root.
#   tools/install-test.sh [PACKAGE.deb]
# Without an argument it builds the package first (cmake --workflow --preset package).
# As root: makes a minimal bookworm root with debootstrap in a new folder,
# installs the package there with apt-get, starts /usr/bin/BV5_Tools_R8U8
# headless as an unprivileged user with STATE_DIRECTORY pointing at a new
# folder, registers a peer with "Link:" over UDP, checks that the settings file
# in that folder holds it, sets the simulated card's inputs with card-sim as
# root and reads them with --status, stops the program with SIGTERM (exit
# status 0) and purges the package. Exits non-zero on any failure.
#
# The debootstrap tarball and the downloaded packages are kept in
# $BV5_INSTALL_TEST_CACHE (default /var/cache/bv5-install-test), outside the
# work tree, so later runs download nothing but the package lists.
set -euo pipefail
cd "$(dirname "$0")/.."
start_time=$(date +%s)
say() { echo "install-test [$(($(date +%s) - start_time)) s]: $*"; }
fail() {
  echo "install-test: FAILED: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "run as root (debootstrap, chroot and mounts need it)"

deb=${1:-}
if [[ -z $deb ]]; then
  say "building the package: cmake --workflow --preset package"
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset package >/dev/null
  debs=(build-package/bv5-tools-r8u8_*.deb)
  deb=${debs[0]}
fi
[[ -f $deb ]] || fail "no package at $deb"
deb=$(realpath "$deb")

source tools/fresh-root.sh
fresh_root install "$cache/archives" debootstrap.log
cp "$deb" "$root/tmp/"

say "apt-get install ./$(basename "$deb")"
in_root apt-get update -qq
in_root apt-get install -y -qq "/tmp/$(basename "$deb")" >"$cache/install.log" 2>&1 ||
  { tail -30 "$cache/install.log" >&2; fail "apt-get install"; }
in_root getent group gpio >/dev/null || fail "the group gpio was not created"
for f in /usr/bin/BV5_Tools_R8U8 /usr/bin/card-sim /usr/lib/systemd/system/bv5-tools-r8u8.service \
  /usr/lib/udev/rules.d/60-bv5-tools-r8u8-gpio.rules; do
  [[ -e $root$f ]] || fail "$f not installed"
done

# A new settings folder, as the service manager would give; it holds only
# the listening address, so the program can hear the registration.
state=/var/lib/bv5-install-test-state
port=$((20000 + RANDOM % 20000))
mkdir -p "$root$state"
printf '[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=%s\r\n' "$port" >"$root$state/BV5_Tools_R8U8.ini"
chown -R nobody:nogroup "$root$state"
settings=$root$state/BV5_Tools_R8U8.ini

say "starting /usr/bin/BV5_Tools_R8U8 headless as nobody (group gpio), STATE_DIRECTORY=$state"
chroot --userspec=nobody:nogroup --groups=gpio "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
  STATE_DIRECTORY="$state" BV5_CARD_SIM_DIR="$state/card-sim" \
  /usr/bin/BV5_Tools_R8U8 >"$cache/program.log" 2>&1 &
program_pid=$!

# Sent again until it is saved: the first datagrams may come before the program listens.
link="Link:<A:127.0.0.3><P:6000>"
saved=0
for _ in $(seq 1 100); do
  kill -0 "$program_pid" 2>/dev/null || { cat "$cache/program.log" >&2; fail "the program ended early"; }
  echo -n "$link" >"/dev/udp/127.0.0.2/$port" || true
  sleep 0.2
  if grep -q 'Adresse_0=127.0.0.3' "$settings" 2>/dev/null; then
    saved=1
    break
  fi
done
((saved == 1)) || { cat "$cache/program.log" >&2; fail "the registration was not saved in $state"; }
grep -q 'Port_0=6000' "$settings" || fail "the saved registration lacks its port"
say "the registration is saved in $state/BV5_Tools_R8U8.ini"

# The documented card-sim command, as root, on the simulated card of a program
# that runs as another user (as the service's own user): card-sim acts as the
# state's owner. The folder is reached through one only root may enter, as the
# service manager's /var/lib/private.
mkdir -m 0700 "$root/var/lib/bv5-install-test-private"
ln -s "$state" "$root/var/lib/bv5-install-test-private/state"
in_root env BV5_CARD_SIM_DIR=/var/lib/bv5-install-test-private/state/card-sim \
  card-sim set-input 0 0 0x5 >"$cache/card-sim.log" 2>&1 ||
  { cat "$cache/card-sim.log" >&2; fail "card-sim set-input as root on the program's card"; }
owner=$(stat -c %u "$root$state/card-sim/card-sim.state")
[[ $owner == "$(in_root id -u nobody)" ]] ||
  fail "the card's state belongs to uid $owner after root's card-sim, not to nobody"
# The program reads it: its --status (asked as its user) shows the inputs, and
# gives the ports as numbers.
status_json() {
  chroot --userspec=nobody:nogroup "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
    STATE_DIRECTORY="$state" /usr/bin/BV5_Tools_R8U8 --status --json 2>&1
}
seen=0
for _ in $(seq 1 50); do
  if status_json | python3 -c '
import json, sys
s = json.load(sys.stdin)
sys.exit(0 if s["inputs"]["bits"] == "1010000000000000" and s["rows"][0]["port"] == 6000 else 1)
' 2>/dev/null; then
    seen=1
    break
  fi
  sleep 0.1
done
((seen == 1)) || { status_json >&2; fail "--status does not show the inputs card-sim set (or its port is no number)"; }
say "card-sim as root set the inputs of nobody's card; --status shows them"

kill -TERM "$program_pid"
set +e
wait "$program_pid"
status=$?
set -e
program_pid=
((status == 0)) || { cat "$cache/program.log" >&2; fail "exit status $status after SIGTERM"; }
say "stopped by SIGTERM with exit status 0"

in_root apt-get purge -y -qq bv5-tools-r8u8 >"$cache/purge.log" 2>&1 ||
  { tail -20 "$cache/purge.log" >&2; fail "apt-get purge"; }
left=$(in_root dpkg-query -W -f='${Status}' bv5-tools-r8u8 2>/dev/null || true)
[[ $left != *"ok installed"* && $left != *config-files* ]] || fail "the package is left: $left"
for f in /usr/bin/BV5_Tools_R8U8 /usr/bin/card-sim /usr/share/doc/bv5-tools-r8u8; do
  [[ ! -e $root$f ]] || fail "$f left after the purge"
done
say "purged cleanly"
say "passed"
