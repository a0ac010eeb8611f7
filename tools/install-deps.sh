#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, skipping what is already there.
#   tools/install-deps.sh run      building and running the program (tools/run.sh)
#   tools/install-deps.sh [test]   the above plus the tests, the package and its checks
#   tools/install-deps.sh kernel   building the GPIO tests' kernel (tools/build-test-kernel.sh)
#   tools/install-deps.sh --list PURPOSE    prints the packages, one a line
#   tools/install-deps.sh --check PURPOSE   exit 0 when all are installed, 1 otherwise
# Uses sudo when not root; without sudo it names the missing packages and the
# command to run as root, and exits 1.
set -euo pipefail

# Building and running: the compiler, Qt, and the libraries of the card
# backends (libgpiod, libmodbus), of the service manager notifications
# (libsystemd) and of OSC (liblo).
run_packages=(cmake make g++ pkg-config qt6-base-dev libgl-dev libgpiod-dev libmodbus-dev
  libsystemd-dev liblo-dev)
# The tests: GoogleTest, the compiler cache, the style checks (clang-format,
# clang-tidy), the Modbus server the tests talk to (pymodbus, over TCP and a serial line made of pseudo-terminal pairs by
# socat), the VM of the GPIO tests (qemu, a static busybox, cpio for its
# initramfs); the Debian package and its checks
# (CPack with dpkg-shlibdeps, lintian, systemd-analyze, the desktop entry and
# metainfo validators, man for the unit's documentation); the install test;
# the OSC peers of the trigger and OSC tests (oscdump, oscsend).
test_packages=(libgtest-dev googletest ccache clang-format clang-tidy python3-pymodbus liblo-tools
  python3-serial-asyncio socat qemu-system-x86 busybox-static cpio dpkg-dev fakeroot file lintian systemd man-db
  desktop-file-utils appstream debootstrap)
# Debian 12's kernel sources and what building them needs.
kernel_packages=(linux-source-6.1 flex bison bc libelf-dev libssl-dev gcc make xz-utils)

mode=install
if [[ "${1:-}" == --list || "${1:-}" == --check ]]; then
  mode=${1#--}
  shift
fi
purpose=${1:-test}
case $purpose in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
kernel) packages=("${kernel_packages[@]}") ;;
*)
  echo "usage: $0 [--list|--check] [run|test|kernel]" >&2
  exit 2
  ;;
esac
# The fuzz targets (tools/fuzz.sh) are built with clang and its libFuzzer runtime.
if [[ "${BV5_WITH_FUZZ:-0}" == 1 ]]; then packages+=(clang libclang-rt-14-dev); fi

if [[ $mode == list ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
[[ $mode != check ]] || exit 1

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # Neither root nor sudo: say what is missing and how root installs it.
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
