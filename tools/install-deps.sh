#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, skipping what is already there.
#   tools/install-deps.sh run      building and running the program (tools/run.sh)
#   tools/install-deps.sh [test]   the above plus the tests, the package and its checks, and
#                                  the npm packages of the page's browser tests (npm ci)
#   tools/install-deps.sh kernel   building the GPIO tests' kernel (tools/build-test-kernel.sh)
#   tools/install-deps.sh --list PURPOSE    prints the packages, one a line
#   tools/install-deps.sh --check PURPOSE   exit 0 when all are installed, 1 otherwise
# Uses sudo when not root; without sudo it names the missing packages and the
# command to run as root, and exits 1.
set -euo pipefail

# Building and running: the compiler, Qt and its French texts (the message
# boxes' buttons), and the libraries of the card backends (libgpiod,
# libmodbus), of the service manager notifications (libsystemd), of the
# page's HTTP server (libmicrohttpd), of the MQTT interface (libmosquitto) and of
# OSC (liblo).
run_packages=(cmake make g++ pkg-config qt6-base-dev qt6-translations-l10n libgl-dev libgpiod-dev
  libmodbus-dev libsystemd-dev libmicrohttpd-dev libmosquitto-dev liblo-dev)
# The tests: GoogleTest, the compiler cache, the style checks (clang-format,
# clang-tidy), the Modbus server the tests talk to (pymodbus, over TCP and a serial line made of pseudo-terminal pairs by
# socat), the VM of the GPIO tests (qemu, a static busybox, cpio for its
# initramfs); the Debian package and its checks
# (CPack with dpkg-shlibdeps, lintian, systemd-analyze, the desktop entry and
# metainfo validators, man for the unit's documentation); the install test;
# the OSC peers of the trigger and OSC tests (oscdump, oscsend); the page's
# tests: Debian's chromium (driven by the npm package puppeteer-core,
# installed below with npm ci, never a browser download) and the Prometheus
# text parser; the MQTT broker and its clients the MQTT tests run (mosquitto,
# mosquitto-clients) and iproute2 for the network namespace of the link cut;
# openssl for the certificates of the TLS tests.
test_packages=(libgtest-dev googletest ccache clang-format clang-tidy python3-pymodbus liblo-tools
  python3-serial-asyncio socat qemu-system-x86 busybox-static cpio dpkg-dev fakeroot file lintian systemd man-db
  desktop-file-utils appstream debootstrap chromium nodejs python3-prometheus-client mosquitto
  mosquitto-clients openssl iproute2)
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
# npm comes with Debian's nodejs as a package of its own (a nodejs built
# elsewhere may bring its own npm, and conflict with Debian's).
if [[ $purpose == test ]] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

# The page's tests drive chromium with puppeteer-core, pinned in
# tests/web/browser/package-lock.json; npm ci installs exactly that.
browser_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/web/browser
npm_ready() {
  [[ -f $browser_tests/node_modules/.package-lock.json &&
    ! $browser_tests/package-lock.json -nt $browser_tests/node_modules/.package-lock.json ]]
}
npm_install() {
  [[ $purpose == test ]] || return 0
  npm_ready && return 0
  [[ $mode != check ]] || exit 1
  echo "Installing the npm packages of $browser_tests (npm ci)"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error </dev/null)
}

if ((${#missing[@]} == 0)); then
  npm_install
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
# apt-get reads nothing from the terminal: run in a background job (`tools/run.sh &`)
# a read of the terminal would stop the job until brought to the foreground.
"${SUDO[@]}" apt-get update -qq </dev/null
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" </dev/null
npm_install
