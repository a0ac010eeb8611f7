#!/usr/bin/env bash
# The scripts that install Debian packages, run as a user who is not root and
# has no sudo: each names the missing packages and the one command to run as
# root, and stops with status 1 (never "sudo: command not found").
#   without_sudo.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/bin" "$tmp/home"
chmod 777 "$tmp/home"
# A PATH without sudo, whose dpkg-query knows no package: every one is missing.
for tool in bash env id grep cat dirname sha256sum cut; do
  ln -s "$(command -v "$tool")" "$tmp/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
chmod 755 "$tmp/bin" "$tmp/bin/dpkg-query"

failures=0
# script and arguments | a package it must name
cases=(
  "tools/install-deps.sh|qt6-base-dev"
  "tools/install-deps.sh run|qt6-base-dev"
  "tools/install-deps.sh test|lintian"
  "tools/build-test-kernel.sh|linux-source-6.1"
)
for c in "${cases[@]}"; do
  command=${c%|*}
  package=${c#*|}
  read -r -a words <<<"$command"
  # An empty kernel cache, so that the kernel script has to build.
  run=(env -i PATH="$tmp/bin" HOME="$tmp/home" BV5_KERNEL_CACHE="$tmp/home/kernels"
    bash "$src/${words[0]}" "${words[@]:1}")
  if [[ $(id -u) -eq 0 ]]; then
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  fi
  out=$("${run[@]}" 2>&1)
  status=$?
  problem=""
  if [[ $status -ne 1 ]]; then
    problem="expected exit status 1"
  elif ! grep -q "^Missing Debian packages: .*\b$package\b" <<<"$out"; then
    problem="the missing packages are not named"
  elif ! grep -q "^Run as root: apt-get update && apt-get install -y --no-install-recommends .*\b$package\b" <<<"$out"; then
    problem="the command to run as root is not given"
  elif grep -qi 'not found' <<<"$out"; then
    problem="a command was not found"
  fi
  if [[ -n $problem ]]; then
    echo "FAILED: $command: $problem"
    echo "--- output (status $status):"
    echo "$out"
    failures=1
  else
    echo "$command without root or sudo: status 1, packages and command named"
  fi
done
exit $failures
