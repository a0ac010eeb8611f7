#!/usr/bin/env bash
# Runs a program inside a small VM whose only device is the kernel's GPIO
# simulator (gpio-sim), and exits with the program's exit code. qemu needs no
# KVM. The initramfs holds the program, the shared libraries it still needs
# (with the loader), busybox and an init script; the program's output and its
# exit code come back on the serial console.
#
#   tools/gpio-vm.sh [--result FILE] [--with PATH]... PROGRAM [ARGS...]
#
# --with PATH puts another file or folder into the VM at the same path, with
# the shared libraries it needs (the program itself and a Qt plugin for the
# end-to-end benchmark). A kernel with networking gets its loopback up.
#
# The kernel: $BV5_TEST_KERNEL, else the one tools/build-test-kernel.sh built
# and cached. With neither, says so in one line and exits 77 (ctest: not run),
# or 1 when CI=true or BV5_REQUIRE_VM_TESTS=1, so that CI never passes without
# the VM tests. --result FILE receives "passed", "failed" or "not run".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

result_file=""
extras=()
while [[ $# -ge 2 ]]; do
  case "$1" in
    --result) result_file=$2 ;;
    --with) extras+=("$(realpath "$2")") ;;
    *) break ;;
  esac
  shift 2
done
[[ $# -ge 1 ]] || { echo "usage: $0 [--result FILE] [--with PATH]... PROGRAM [ARGS...]" >&2; exit 2; }
program=$(realpath "$1")
shift

record() { [[ -z "$result_file" ]] || echo "$1" >"$result_file"; }

not_run() {
  record "not run"
  echo "!!!!! GPIO VM TESTS DID NOT RUN: $1. Get a kernel with tools/build-test-kernel.sh" \
    "(or set BV5_TEST_KERNEL to a bzImage with gpio-sim) !!!!!" >&2
  if [[ "${CI:-}" == true || "${BV5_REQUIRE_VM_TESTS:-0}" == 1 ]]; then exit 1; fi
  exit 77
}

kernel=${BV5_TEST_KERNEL:-}
if [[ -z "$kernel" ]]; then
  kernel=$("$here/build-test-kernel.sh" --cached 2>/dev/null || true)
fi
[[ -n "$kernel" ]] || not_run "no test kernel (BV5_TEST_KERNEL unset, none cached)"
[[ -f "$kernel" ]] || not_run "BV5_TEST_KERNEL=$kernel is not a file"
command -v qemu-system-x86_64 >/dev/null || not_run "qemu-system-x86_64 missing (tools/install-deps.sh)"
busybox=/bin/busybox
[[ -x "$busybox" ]] && ! ldd "$busybox" >/dev/null 2>&1 || not_run "no static busybox (busybox-static)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,test}
cp "$busybox" "$root/bin/busybox"
cp "$program" "$root/test/"
for extra in "${extras[@]}"; do
  mkdir -p "$root$(dirname "$extra")"
  cp -a "$extra" "$root$extra"
done
# Shared libraries the programs still need, at their own paths, with the loader.
while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done < <(for binary in "$program" "${extras[@]}"; do
  [[ -f "$binary" ]] && ldd "$binary" 2>/dev/null
done | grep -o '/[^ ]*' | sort -u)

{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'export PATH=/bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev'
  echo 'mount -t configfs configfs /sys/kernel/config; mount -t tmpfs tmp /tmp'
  echo 'ip link set lo up 2>/dev/null'
  echo 'export HOME=/tmp TMPDIR=/tmp QT_QPA_PLATFORM=offscreen GTEST_COLOR=no'
  echo 'cd /tmp'
  printf '/test/%q' "$(basename "$program")"
  for arg in "$@"; do printf ' %q' "$arg"; done
  echo ' </dev/null 2>&1'
  echo 'echo "BV5-VM-EXIT $?"'
  echo 'reboot -f'
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

log=$work/console.log
set +e
timeout 200 qemu-system-x86_64 -m 768 -nographic -no-reboot -monitor none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" </dev/null >"$log" 2>&1
qemu_status=$?
set -e
# The console without the firmware's banner and terminal escapes.
tr -d '\r' <"$log" | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\x1bc//g' -e '1,/^Booting from ROM/d' |
  grep -v -e '^BV5-VM-EXIT' -e '^reboot: Restarting' || true
code=$(tr -d '\r' <"$log" | sed -n 's/^BV5-VM-EXIT \([0-9]*\)$/\1/p' | tail -1)
if [[ -z "$code" ]]; then
  record "failed"
  echo "gpio-vm: the program gave no exit code (qemu status $qemu_status)" >&2
  exit 1
fi
if [[ "$code" == 0 ]]; then record "passed"; else record "failed"; fi
echo "gpio-vm: $(basename "$program") exited with $code in the VM"
exit "$code"
