#!/usr/bin/env bash
# tools/install-deps.sh started from an interactive terminal (here a
# pseudo-terminal made by script) hands apt-get no terminal to read: a job put
# in the background (`tools/run.sh &`) is stopped by the system as soon as it
# reads the terminal, and the first run would never build.
#   apt_without_terminal.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for tool in bash env grep cat dirname readlink; do
  ln -s "$(command -v "$tool")" "$tmp/bin/$tool"
done
# Nothing is installed; the user is root (no sudo in the way); apt-get notes
# what its standard input is.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\necho 0\n' >"$tmp/bin/id"
printf '#!/bin/sh\necho "apt-get $1: $(readlink /proc/self/fd/0)" >>%q\n' "$tmp/calls" >"$tmp/bin/apt-get"
chmod 755 "$tmp/bin/dpkg-query" "$tmp/bin/id" "$tmp/bin/apt-get"

command -v script >/dev/null || {
  echo "FAILED: script (Debian package bsdutils) is needed to give the run a terminal" >&2
  exit 1
}
script -qec "env -i PATH='$tmp/bin' bash '$src/tools/install-deps.sh' run" /dev/null >"$tmp/out" 2>&1
[[ -s $tmp/calls ]] || {
  echo "FAILED: apt-get was not called" >&2
  cat "$tmp/out" >&2
  exit 1
}
cat "$tmp/calls"
if grep -v ': /dev/null$' "$tmp/calls" >&2; then
  echo "FAILED: apt-get was given the terminal (above) instead of /dev/null" >&2
  exit 1
fi
echo "apt-get read no terminal"
