#!/bin/bash
# Runs a Windows program under Wine, in prefixes kept under WINEDIR (made on first use, which
# takes a while; runs that start together wait for the one making it).
# Usage: tests/windows/wine-run.sh WINEDIR PROGRAM [ARGS...]
#
# Wine's sockets and adapter list come from the prefix's wineserver and driver processes, which
# stay in the network namespace they were started in. So each network namespace gets a prefix of
# its own: a copy of the template's registry that shares the template's drive_c. A test that
# starts the program inside a namespace of its own then finds the program listening there.
set -eu
dir=$1
shift
# The wineserver and Wine's system processes outlive the program; any descriptor they inherited
# from the caller (a pipe a test reads the program's output from) would never see its end.
for fd in /proc/"$$"/fd/*; do
  fd=${fd##*/}
  if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
done
# Quiet, and no offer to fetch Mono or Gecko while a prefix is made: nothing here needs them.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
template=$dir/template
net=$(stat -L -c %i /proc/self/ns/net)
prefix=$dir/net-$net
# A namespace's number is used again once the namespace is gone, so each prefix also records the
# start of the namespace it was made for (the start time, in clock ticks since boot, of the
# oldest process in it); a prefix left from an earlier namespace of the same number was seen to
# fail every window its programs made, and is made anew.
birth=$(for p in /proc/[0-9]*; do
  [ "$(stat -L -c %i "$p/ns/net" 2>/dev/null)" = "$net" ] && sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f20
done | sort -n | head -n 1)
current() { [ -f "$prefix/system.reg" ] && [ "$(cat "$prefix/birth" 2>/dev/null)" = "$birth" ]; }

if ! current; then
  mkdir -p "$dir"
  (
    flock 9
    if [ ! -f "$template/system.reg" ]; then
      WINEPREFIX=$template "$wine" wineboot --init >/dev/null 2>&1
      WINEPREFIX=$template wineserver -w
    fi
    if ! current; then
      # Prefixes of namespaces that no process is in any more are left over from earlier tests.
      live=$(stat -L -c %i /proc/[0-9]*/ns/net 2>/dev/null | sort -u)
      for old in "$dir"/net-*; do
        [ -d "$old" ] || continue
        echo "$live" | grep -qx "${old##*/net-}" || rm -rf "$old"
      done
      rm -rf "$prefix.new" "$prefix"
      mkdir "$prefix.new"
      cp -a "$template/dosdevices" "$template/.update-timestamp" "$template"/*.reg "$prefix.new/"
      ln -s "$template/drive_c" "$prefix.new/drive_c"
      echo "$birth" >"$prefix.new/birth"
      mv "$prefix.new" "$prefix"
    fi
  ) 9>"$dir/lock"
fi
export WINEPREFIX="$prefix"
# A server that outlives each program by a few seconds spares the next one its start-up, which
# takes seconds; it ends by itself once unused. When one runs already, this fails and changes
# nothing. A new server's system processes are started here, away from the program's output:
# started by the program they would inherit its standard output and error and hold them open,
# so whoever reads them would see no end until the server quits.
if wineserver -p10 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
