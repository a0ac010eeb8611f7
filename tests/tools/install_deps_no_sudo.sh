#!/usr/bin/env bash
# tools/install-deps.sh as a user who is not root and has no sudo: it names the
# missing packages and the one command to run as root, and exits 1.
#   install_deps_no_sudo.sh SOURCE_DIR
set -u
script=$1/tools/install-deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/bin"
# A PATH without sudo, whose dpkg-query knows no package: every one is missing.
for tool in bash env id grep cat; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
chmod 755 "$tmp/bin" "$tmp/bin/dpkg-query"
run=(env -i PATH="$tmp/bin" bash "$script")
if [[ $(id -u) -eq 0 ]]; then
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
out=$("${run[@]}" 2>&1)
status=$?
fail() {
  echo "$1"
  echo "--- output (status $status):"
  echo "$out"
  exit 1
}
[[ $status -eq 1 ]] || fail "expected exit status 1"
grep -q '^Missing Debian packages: .*cmake.*qt6-base-dev' <<<"$out" || fail "the missing packages are not named"
grep -q '^Run as root: apt-get update && apt-get install -y --no-install-recommends .*cmake' <<<"$out" ||
  fail "the command to run as root is not given"
grep -qi 'not found' <<<"$out" && fail "a command was not found"
echo "install-deps.sh without root or sudo: status 1, packages and command named"
