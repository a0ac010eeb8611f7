#!/usr/bin/env bash
# Checks of the Debian package and of the files it ships, one step per call:
#   package-check.sh STEP SOURCE_DIR BUILD_DIR
#   build     runs CPack on the built tree, unpacks the package under BUILD_DIR/package-check/
#   lintian   lintian on the package: no error, no warning
#   verify    systemd-analyze verify on the shipped unit: exit 0 and nothing reported;
#             its stop bounded well below systemd's default 90 s (TimeoutStopSec)
#   security  systemd-analyze security --offline=true: exposure at most 2.0
#   contents  the files, the libraries found by dpkg-shlibdeps, stripped binaries
#   desktop   desktop-file-validate on the desktop entry
#   appstream appstreamcli validate --no-net on the metainfo
set -euo pipefail
step=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
work=$build/package-check
pkg=bv5-tools-r8u8
app_id=org.bv5tools.bv5_tools_r8u8
unit=$pkg.service
max_exposure=20 # tenths: 2.0

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "FAILED: $tool is not installed (run tools/install-deps.sh)" >&2
      exit 1
    }
  done
}

deb_file() {
  local debs=("$work/deb/${pkg}"_*.deb)
  [[ -f ${debs[0]} ]] || {
    echo "FAILED: no package in $work/deb; the build step did not run" >&2
    exit 1
  }
  echo "${debs[0]}"
}

case $step in
build)
  need cpack dpkg-deb dpkg-shlibdeps
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
  }
  deb=$(deb_file)
  dpkg-deb -x "$deb" "$work/root"
  dpkg-deb -e "$deb" "$work/control"
  # The host's own units stand beside the shipped one, so that the targets it
  # names are found when it is verified under this root.
  mkdir -p "$work/root/usr/lib/systemd/system"
  cp -an /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
  echo "built $(basename "$deb")"
  ;;
lintian)
  need lintian
  deb=$(deb_file)
  # Info tags are shown; any warning or error fails.
  lintian --fail-on error,warning --display-info "$deb"
  echo "lintian: no error, no warning"
  ;;
verify)
  need systemd-analyze man
  deb_file >/dev/null
  # The man page named in Documentation= is looked up in the package.
  out=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify --root="$work/root" "$unit" 2>&1) || {
    echo "$out" >&2
    echo "FAILED: systemd-analyze verify exited non-zero" >&2
    exit 1
  }
  if [[ -n $out ]]; then
    echo "$out" >&2
    echo "FAILED: systemd-analyze verify reported the lines above" >&2
    exit 1
  fi
  echo "systemd-analyze verify: clean"
  # A card that holds a call up must not hold the stop until the default 90 s.
  stop=$(sed -n 's/^TimeoutStopSec=//p' "$work/root/usr/lib/systemd/system/$unit" | tail -1)
  [[ -n $stop ]] || {
    echo "FAILED: the unit sets no TimeoutStopSec (a stop may take systemd's default 90 s)" >&2
    exit 1
  }
  us=$(LC_ALL=C systemd-analyze timespan "$stop" | sed -n 's/^ *us: //p')
  ((us > 0 && us <= 30000000)) || {
    echo "FAILED: TimeoutStopSec=$stop is not between 0 and 30 s" >&2
    exit 1
  }
  echo "stop bounded: TimeoutStopSec=$stop"
  ;;
security)
  need systemd-analyze
  deb_file >/dev/null
  set +e
  out=$(systemd-analyze security --offline=true --root="$work/root" --threshold=$max_exposure "$unit" 2>&1)
  rc=$?
  set -e
  echo "$out" | grep -E '✗|Overall exposure'
  if ((rc != 0)); then
    echo "FAILED: exposure above 2.0 (systemd-analyze exit $rc)" >&2
    exit 1
  fi
  echo "$out" | grep -q "Overall exposure level for $unit" || {
    echo "$out" >&2
    echo "FAILED: no exposure figure" >&2
    exit 1
  }
  ;;
contents)
  need dpkg-deb file
  deb=$(deb_file)
  missing=0
  listing=$(dpkg-deb -c "$deb")
  for f in usr/bin/BV5_Tools_R8U8 usr/bin/card-sim \
    usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/$app_id.svg \
    usr/share/man/man1/BV5_Tools_R8U8.1.gz usr/share/man/man1/card-sim.1.gz \
    usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz \
    usr/lib/systemd/system/$unit usr/lib/udev/rules.d/60-$pkg-gpio.rules; do
    if ! grep -q " \./$f\$" <<<"$listing"; then
      echo "FAILED: $f is not in the package" >&2
      missing=1
    fi
  done
  for f in postinst prerm postrm; do
    [[ -x $work/control/$f ]] || {
      echo "FAILED: maintainer script $f missing or not executable" >&2
      missing=1
    }
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libqt6core6 libsystemd0 libmosquitto1 liblo7 libmicrohttpd12 adduser; do
    [[ $depends == *"$lib"* ]] || {
      echo "FAILED: Depends lacks $lib: $depends" >&2
      missing=1
    }
  done
  recommends=$(dpkg-deb -f "$deb" Recommends)
  [[ $recommends == *qt6-translations-l10n* ]] || {
    echo "FAILED: Recommends lacks qt6-translations-l10n (the boxes' French buttons): $recommends" >&2
    missing=1
  }
  for bin in "$work"/root/usr/bin/*; do
    desc=$(file -b "$bin")
    [[ $desc == *", stripped"* ]] || {
      echo "FAILED: $(basename "$bin") is not stripped: $desc" >&2
      missing=1
    }
  done
  ((missing == 0)) || exit 1
  echo "contents: complete; Depends: $depends"
  ;;
desktop)
  need desktop-file-validate
  # Some of its errors still exit 0 ("will be fatal in the future"): any line fails.
  out=$(desktop-file-validate "$src/packaging/$app_id.desktop" 2>&1) || true
  if [[ -n $out ]]; then
    echo "$out" >&2
    echo "FAILED: desktop-file-validate reported the lines above" >&2
    exit 1
  fi
  echo "desktop-file-validate: clean"
  ;;
appstream)
  need appstreamcli
  appstreamcli validate --no-net "$src/packaging/$app_id.metainfo.xml"
  ;;
*)
  echo "unknown step: $step" >&2
  exit 2
  ;;
esac
