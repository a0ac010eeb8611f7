#!/usr/bin/env bash
# Builds the test kernel of the GPIO VM tests: Debian 12's linux-source-6.1,
# tinyconfig plus tools/test-kernel/gpio-sim.config (the GPIO simulator, a
# serial console, an initramfs), x86-64. The result is cached outside the work
# tree, keyed by the config and this script, so it is built once per machine
# (about 15 minutes on two cores). Prints the path of the bzImage.
#
#   tools/build-test-kernel.sh [--net]           build when not cached; print the path
#   tools/build-test-kernel.sh [--net] --cached  print the cached path, or fail
#
# Then tools/test.sh finds the cached kernel: tools/build-test-kernel.sh && tools/test.sh
#
# --net adds tools/test-kernel/net.config: loopback networking, local sockets
# and file locks, so that the program itself runs in the VM (the end-to-end
# GPIO benchmark, bench/gpio/run-e2e.sh). The tests need none of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
configs=("$here/test-kernel/gpio-sim.config")
if [[ "${1:-}" == --net ]]; then
  configs+=("$here/test-kernel/net.config")
  shift
fi
key=$(cat "${configs[@]}" "$0" | sha256sum | cut -c1-16)
cache=${BV5_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bv5-test-kernel}/$key
image=$cache/bzImage

if [[ -f "$image" ]]; then
  echo "$image"
  exit 0
fi
[[ "${1:-}" != --cached ]] || exit 1

# As root or through sudo; else it names the packages and the command to run
# as root, and this stops with its status.
"$here/install-deps.sh" kernel >&2
src=/usr/src/linux-source-6.1.tar.xz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Building the test kernel in $work (cache: $cache)" >&2
tar -C "$work" -xf "$src"
cd "$work"/linux-source-6.1
make -s tinyconfig >&2
scripts/kconfig/merge_config.sh -m .config "${configs[@]}" >/dev/null
make -s olddefconfig >&2
for opt in $(cat "${configs[@]}" | sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=y$/\1/p'); do
  grep -qx "$opt=y" .config || { echo "kernel config lost $opt" >&2; exit 1; }
done
make -s -j"$(nproc)" bzImage >&2
mkdir -p "$cache"
cp arch/x86/boot/bzImage "$image.tmp"
mv "$image.tmp" "$image"
echo "$image"
