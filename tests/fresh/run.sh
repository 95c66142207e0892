#!/bin/bash
# The README's run command and Chromium's audience table on a stock Debian 12 made by debootstrap,
# with Debian's own packages only: a newcomer's machine, where nothing this machine added (a newer
# Node, tools already installed) can hide a fault. The machine's Debian sources, its apt proxy, its
# certificate store and its npm configuration are copied in, so that apt and npm reach the
# registries as they do here. The steps inside are tests/fresh/inside.sh.
# Usage: tests/fresh/run.sh WORKDIR   (root only; the logs stay in WORKDIR/logs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
elapsed() { local s=$(($(date +%s) - FRESH_T0)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

if [ "${1:-}" = --inside ]; then
  # Pid 1 of a pid and a mount namespace of their own: every mount below and every process
  # started inside ends with it, whatever happens.
  root=$2 logs=$3 mirror=$4 sources=$5 repo=$6
  mkdir -p "$root"
  # The new system (about 2 GB) in memory when there is room: dpkg is quicker there, and it goes
  # away with the namespace instead of taking minutes to delete.
  available=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
  [ "$available" -lt $((8 * 1024 * 1024)) ] || mount -t tmpfs -o size=6g,mode=755 fresh "$root"
  # Its root a mount point, as a machine's is: ip netns and unshare change its propagation.
  mountpoint -q "$root" || mount --bind "$root" "$root"

  echo "fresh: debootstrap bookworm from $mirror"
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
    tail -n 20 "$logs/debootstrap.log"
    echo "FAIL: debootstrap"
    exit 1
  fi
  echo "fresh: debootstrap done at $(elapsed)"

  # What a Debian 12 installation has and minbase leaves out.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's configuration for reaching the registries.
  printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
  apt-config dump | grep -E '^Acquire::[a-z]+::Proxy' >"$root/etc/apt/apt.conf.d/90proxy" || true
  for d in /etc/ssl/certs /usr/share/ca-certificates /usr/local/share/ca-certificates; do
    [ ! -d "$d" ] || { mkdir -p "$root$d" && cp -a "$d/." "$root$d/"; }
  done
  [ ! -f /etc/ca-certificates.conf ] || cp -a /etc/ca-certificates.conf "$root/etc/"
  [ ! -f /etc/npmrc ] || cp -a /etc/npmrc "$root/etc/npmrc"
  [ ! -f /root/.npmrc ] || cp -a /root/.npmrc "$root/root/.npmrc"
  # Daemons that packages would start have no place in a chroot; installed packages' files are
  # not kept twice.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  echo 'APT::Keep-Downloaded-Packages "false";' >"$root/etc/apt/apt.conf.d/90fresh"

  # The working tree as it stands (tracked and new files, not ignored ones such as build/): the
  # test checks the change in hand, not the last commit.
  mkdir -p "$root/root/tavelo"
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -x -C "$root/root/tavelo"

  mount -t proc proc "$root/proc"
  mount --bind /sys "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs shm "$root/dev/shm"
  mount -t tmpfs run "$root/run"
  mkdir -p "$root/var/log/fresh"
  mount --bind "$logs" "$root/var/log/fresh"
  pass=()
  for name in $(compgen -e); do
    case "${name,,}" in http_proxy | https_proxy | no_proxy | npm_config_*) pass+=("$name=${!name}") ;; esac
  done
  status=0
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin FRESH_T0="$FRESH_T0" "${pass[@]}" \
    /bin/bash /root/tavelo/tests/fresh/inside.sh || status=$?
  [ "$(findmnt -n -o FSTYPE "$root")" != tmpfs ] ||
    echo "fresh: the new system took $(df -h --output=used "$root" | tail -n1 | tr -d ' ')"
  exit $status
fi

work=${1:?usage: tests/fresh/run.sh WORKDIR}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (debootstrap, chroot, namespaces)"; exit 77; }
command -v debootstrap >/dev/null || { echo "skipped: needs debootstrap"; exit 77; }
repo=$(cd "$here/../.." && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root

# A new system left on disk (too little memory, or an earlier run killed) is deleted with
# --one-file-system, which never follows a mount into the machine's own /dev.
removeRoot() {
  [ -e "$root" ] || return 0
  { findmnt -rn -o TARGET | grep -F "$root/" || true; } | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$root"
}
inner=
finish() {
  [ -z "$inner" ] || kill -KILL "$inner" 2>/dev/null || true
  [ -z "$inner" ] || wait "$inner" 2>/dev/null || true
  removeRoot
}
trap finish EXIT
trap 'exit 143' TERM INT
removeRoot
rm -rf "$work/logs"
mkdir -p "$work/logs"

# The machine's sources of Debian's own archive, as apt itself labels them (a third party's, such
# as a newer Node's, is left out), one line per address and suite.
debianSources() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Origin: Debian' 'Target-Of: deb' |
    awk 'NF == 3 { key = $1 " " $2; if (!(key in comps)) order[++n] = key; if (index(" " comps[key] " ", " " $3 " ") == 0) comps[key] = comps[key] " " $3 }
         END { for (i = 1; i <= n; i++) print "deb " order[i] comps[order[i]] }'
}
sources=$(debianSources)
if [ -z "$sources" ]; then
  apt-get update -q >/dev/null
  sources=$(debianSources)
fi
mirror=$(awk '$3 == "bookworm" { print $2; exit }' <<<"$sources")
[ -n "$mirror" ] || { echo "FAIL: the machine has no Debian 12 (bookworm) source"; exit 1; }

FRESH_T0=$(date +%s)
export FRESH_T0
unshare --mount --propagation private --pid --fork --kill-child -- \
  "$here/run.sh" --inside "$root" "$work/logs" "$mirror" "$sources" "$repo" &
inner=$!
status=0
wait "$inner" || status=$?
inner=
removeRoot
echo "fresh: $([ $status = 0 ] && echo passed || echo FAILED) at $(elapsed) (logs in $work/logs)"
exit $status
