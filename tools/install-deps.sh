#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is
# already there. Uses sudo when not root; without sudo it names the missing
# packages and the command to run as root, and exits 1.
set -euo pipefail

packages=(cmake make g++ ccache pkg-config qt6-base-dev libgl-dev libgtest-dev googletest
  libmodbus-dev python3-pymodbus python3-serial-asyncio)
# The Modbus RTU tests: serial lines made of pseudo-terminal pairs.
packages+=(socat)
# The GPIO backend (libgpiod) and its tests in a VM against the kernel's GPIO simulator.
packages+=(libgpiod-dev qemu-system-x86 busybox-static cpio)
# Service manager notifications (libsystemd); the Debian package and its
# checks (CPack with dpkg-shlibdeps, lintian, systemd-analyze, desktop entry
# and metainfo validators, man for the unit's documentation); the install test.
packages+=(libsystemd-dev dpkg-dev fakeroot file lintian systemd man-db desktop-file-utils appstream
  debootstrap)
if [[ "${BV5_WITH_FUZZ:-0}" == 1 ]]; then packages+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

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
