# A fresh Debian 12 root to install into, for tools/install-test.sh and
# tools/deps-footprint.sh (sourced; they define say and fail, and run as root).
#
#   fresh_root NAME ARCHIVES LOG [ENV...]
#     makes a minimal bookworm root in a new folder /var/tmp/bv5-NAME-root.*
#     (debootstrap from a tarball kept in $cache, downloaded once), mounts
#     /proc, /dev and ARCHIVES as its apt archive folder, gives it the host's
#     mirror and resolver, and sets:
#       root        the folder
#       in_root     runs a command in it (chroot, a clean environment, ENV...)
#     An EXIT trap kills $program_pid if set, unmounts, and removes the root
#     and every folder named in fresh_root_remove.
#
# $cache is $BV5_INSTALL_TEST_CACHE (default /var/cache/bv5-install-test): the
# tarball and debootstrap's log are kept there, outside the work tree.

# The mirror the host uses, else Debian's.
mirror=http://deb.debian.org/debian
sources=/etc/apt/sources.list.d/debian.sources
if [[ -f $sources ]]; then
  first=$(awk '/^URIs:/ {print $2; exit}' "$sources")
  [[ -n $first ]] && mirror=$first
fi
cache=${BV5_INSTALL_TEST_CACHE:-/var/cache/bv5-install-test}
tarball=$cache/bookworm-minbase.tgz
mkdir -p "$cache"

fresh_root_remove=()
mounted=()
fresh_root_cleanup() {
  local status=$?
  [[ -n ${program_pid:-} ]] && kill "$program_pid" 2>/dev/null
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "${root:-}" "${fresh_root_remove[@]}"
  exit $status
}

fresh_root() {
  local name=$1 archives=$2 log=$3
  shift 3
  fresh_root_env=("$@")
  command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  mkdir -p "$archives/partial"
  root=$(mktemp -d "/var/tmp/bv5-$name-root.XXXXXX")
  chmod 755 "$root" # a root folder others can enter, as / is
  trap fresh_root_cleanup EXIT

  if [[ ! -f $tarball ]]; then
    say "downloading the bookworm minbase packages once into $tarball"
    local scratch
    scratch=$(mktemp -d /var/tmp/bv5-debootstrap.XXXXXX)
    debootstrap --variant=minbase --make-tarball="$tarball.part" bookworm "$scratch" "$mirror" >/dev/null
    rm -rf "$scratch"
    mv "$tarball.part" "$tarball"
  fi
  say "debootstrap --variant=minbase bookworm into $root"
  debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" >"$cache/$log" 2>&1 ||
    { tail -20 "$cache/$log" >&2; fail "debootstrap"; }

  fresh_root_bind /proc /proc -t proc
  fresh_root_bind /dev /dev --bind
  fresh_root_bind "$archives" /var/cache/apt/archives --bind
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  [[ -f $sources ]] && cp "$sources" "$root/etc/apt/sources.list.d/debian.sources" && rm -f "$root/etc/apt/sources.list"
  # The mirror may serve a dated snapshot whose lists would read as expired.
  printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\n' >"$root/etc/apt/apt.conf.d/99bv5-$name"
}

fresh_root_bind() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
  mounted+=("$root$2")
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    "${fresh_root_env[@]}" "$@"
}
