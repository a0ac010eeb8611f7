#!/usr/bin/env bash
# Where no pseudo-terminal can be made (no devpts on /dev/pts, as in a bare
# chroot), the serial line of the Modbus tests names that cause, not socat.
# /dev/pts is hidden under an empty tmpfs in a mount namespace of its own.
#   serial_line_without_pts.sh SCRIPT_DIR
# Exit 77 (listed as not run, with the reason) where no mount namespace can
# be made.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run='mount -t tmpfs none /dev/pts && exec /usr/bin/python3 "$0" --dir "$1" </dev/null'
unshared=(unshare --mount --propagation private)
[[ $(id -u) -eq 0 ]] || unshared=(unshare --map-root-user --mount --propagation private)
if ! "${unshared[@]}" true 2>/dev/null; then
  echo "not run: no mount namespace can be made here (unshare as $(id -un) failed)"
  exit 77
fi
out=$("${unshared[@]}" sh -c "$run" "$1/serial_line.py" "$dir" 2>&1)
echo "$out"
first=$(head -n 1 <<<"$out")
if [[ $first != "error: no pseudo-terminal can be made here"* ]]; then
  echo "FAILED: the first line does not name the missing pseudo-terminals" >&2
  exit 1
fi
if grep -qi socat <<<"$first"; then
  echo "FAILED: the line blames socat" >&2
  exit 1
fi
