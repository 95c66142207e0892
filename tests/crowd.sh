#!/bin/bash
# Two thousand phones in a hall: the program in one network namespace with a private address,
# the phones in a second ("hall") namespace joined to it by a veth pair, as on a real LAN, each
# phone from an address of its own. The
# program is started as a stock desktop starts it, with a soft descriptor limit of 1024. One
# console polls the feed over 127.0.0.1 inside the program's namespace. tests/crowd.py does the
# clients and the checks; this script makes the namespaces, starts and stops the processes (by
# pid) and deletes the namespaces whatever the outcome. Needs root.
#
# Usage: tests/crowd.sh PROGRAM [OUTDIR]
# Environment: PHONES (2000), JOIN (10 s), DURATION (120 s of posting), SOFT_NOFILE (1024).
set -euo pipefail
if [ "$(id -u)" != 0 ] || ! command -v prlimit >/dev/null; then
    echo "crowd: needs root (network namespaces) and prlimit; skipped"
    exit 77
fi
program=$(realpath "$1")
out=${2:-$(mktemp -d)}
here=$(dirname "$(realpath "$0")")
mkdir -p "$out"

room=tavelo-room-$$
hall=tavelo-hall-$$
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    ip netns del "$hall" 2>/dev/null || true
    ip netns del "$room" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$room"
ip netns add "$hall"
ip link add tvr$$ netns "$room" type veth peer name tvh$$ netns "$hall"
ip -n "$room" link set lo up
ip -n "$hall" link set lo up
ip -n "$room" addr add 10.77.0.1/24 dev tvr$$
ip -n "$hall" addr add 10.77.0.2/24 dev tvh$$
ip -n "$room" link set tvr$$ up
ip -n "$hall" link set tvh$$ up
# Each phone has an address of its own, as in a real hall: a /16 on the hall's loopback,
# reached through the hall's veth end, so the program's side keeps one neighbour entry.
ip -n "$hall" addr add 10.78.0.0/16 dev lo
ip -n "$room" route add 10.78.0.0/16 via 10.77.0.2

# first_line FILE: the first line of FILE, once something has been written there (10 s at most).
first_line() {
    for _ in $(seq 100); do
        [ -s "$1" ] && break
        sleep 0.1
    done
    head -n1 "$1"
}

hard=$(ulimit -Hn)
ip netns exec "$room" prlimit --nofile="${SOFT_NOFILE:-1024}:$hard" -- "$program" -test \
    >"$out/program.out" 2>"$out/program.err" &
program_pid=$!
pids+=("$program_pid")
console_url=$(first_line "$out/program.out")
[ -n "$console_url" ] || { echo "crowd: the program printed no console address" >&2; exit 1; }
echo "program pid $program_pid, descriptor limits: $(grep 'Max open files' "/proc/$program_pid/limits")"

ip netns exec "$room" python3 "$here/crowd.py" console "$console_url" "$out/console.json" \
    >"$out/console.out" &
console_pid=$!
pids+=("$console_pid")
invite=$(first_line "$out/console.out")
case $invite in
    http://10.77.0.1:*/room/*/) ;;
    *) echo "crowd: no invite address for 10.77.0.1: '$invite'" >&2; exit 1 ;;
esac

ip netns exec "$hall" timeout $((${JOIN:-10} + ${DURATION:-120} + 60)) \
    python3 "$here/crowd.py" hall "$invite" "$out/hall.json"
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$program_pid/status")
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$program_pid/stat")
kill -TERM "$console_pid"
wait "$console_pid"
status=0
python3 "$here/crowd.py" report "$out/hall.json" "$out/console.json" "$peak" || status=1
echo "program's CPU time (user + system) over the run: $cpu s"
kill -0 "$program_pid" 2>/dev/null || { echo "FAIL: the program has ended" >&2; status=1; }
# The program logs nothing per request; a line here is a failed accept (descriptors ran out).
if [ -s "$out/program.err" ]; then
    echo "FAIL: the program logged $(wc -l <"$out/program.err") lines, first:" >&2
    head -n 5 "$out/program.err" >&2
    status=1
fi
exit $status
