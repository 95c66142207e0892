#!/usr/bin/env bash
# Benchmark of the room server, side by side with nginx and h2o serving the same bytes as static
# files, and with a bare epoll loop (bench/floor.cpp) that answers with one precomputed write:
# the floor of what the system calls of a keep-alive exchange cost.
#
#   bash bench/run.sh [SECTION...]
#
# Sections, all by default, in this order: page feed post qr threads memory startup callgrind.
# Environment: ROUNDS (12) rounds of each comparison, DURATION (2) seconds per wrk run (the
# machine's speed moves in steps that last seconds, so many short rounds side by side compare
# more fairly than a few long ones),
# CG_LOW/CG_HIGH (50/250) request counts of the two callgrind runs whose difference is taken,
# TAVELO_BIN (absolute, or relative to the repository) to measure a program built elsewhere
# instead of building build-bench/tavelo.
# Section ab (not run by default) compares two programs, page, feed and post, side by side in each
# round: the one measured (A) against TAVELO_BIN_B (B), for instance the build of the commit
# before a change.
#
# It builds an optimised program in build-bench/, compiles the helpers in bench/, then runs
# itself again inside a network namespace of its own (tests/netns-run.sh) whose veth pair
# gives the program a private address and so an invite. All traffic goes to 127.0.0.1 inside
# that namespace; every process started here is stopped by pid on the way out. Raw output
# goes to build-bench/bench-out/<time>/. The shell keeps to the namespace and the processes;
# statistics, tables and callgrind figures come from bench/stats.py.
#
# Needs (Debian): cmake ninja-build g++ libboost1.81-dev zlib1g-dev nginx-light h2o wrk
# hyperfine valgrind curl python3 iproute2 util-linux; missing ones are installed
# (scripts/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-12}
DURATION=${DURATION:-2}
CG_LOW=${CG_LOW:-50}
CG_HIGH=${CG_HIGH:-250}
BUILD=build-bench
BIN=${TAVELO_BIN:-$BUILD/tavelo}
TOOLS=$BUILD/bench-tools
HELD=10000          # idle keep-alive connections held in the memory section
NGINX_PORT=18080    # free inside the namespace, which holds nothing else
H2O_PORT=18081
FLOOR_PORT=18082

if [ "${TAVELO_IN_NETNS:-}" != 1 ]; then
    source scripts/packages.sh
    ensurePackages --no-install-recommends cmake ninja-build g++ libboost1.81-dev zlib1g-dev \
        nginx-light h2o wrk hyperfine valgrind curl python3 iproute2 util-linux
    if [ -z "${TAVELO_BIN:-}" ]; then
        cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVELO_TESTS=OFF >/dev/null
        ninja -C "$BUILD" tavelo
    fi
    mkdir -p "$TOOLS"
    for tool in holder firstline floor; do
        g++ -std=c++20 -O2 -static -pthread -Wall -Wextra -o "$TOOLS/$tool" "bench/$tool.cpp"
    done
    exec tests/netns-run.sh bash bench/run.sh "$@"
fi

# ---- inside the namespace ----------------------------------------------------------------

SECTIONS=("$@")
[ ${#SECTIONS[@]} -gt 0 ] || SECTIONS=(page feed post qr threads memory startup callgrind)
OUT=$BUILD/bench-out/$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
NGDIR=$(mktemp -d)
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$NGDIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

exec > >(tee "$OUT/report.txt") 2>&1
ulimit -n "$(ulimit -Hn)"   # room for the held connections

die() { echo "bench: $*" >&2; exit 1; }
wanted() { local s; for s in "${SECTIONS[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
stats() { python3 bench/stats.py "$@"; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status"; }
# summary MEASURE A B RATIO BUDGET: a row of the closing table (a budget ">=X" or "<=X" is
# judged against RATIO, or A when RATIO is "-").
summary() { stats summary-add "$OUT/summary.tsv" "$@"; }

forget() {  # drops a pid that has been reaped, so that the trap never signals a reused one
    local keep=() pid
    for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    PIDS=("${keep[@]}")
}

stop() {  # stops one process started here, by pid
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    forget "$1"
}

wait_for_line() {  # FILE SECONDS: waits until FILE holds a whole line
    local i
    for ((i = 0; i < $2 * 20; i++)); do
        [ -s "$1" ] && [ "$(tail -c1 "$1" | od -An -c | tr -d ' ')" = '\n' ] && return 0
        sleep 0.05
    done
    return 1
}

# Starts the program (optionally under a wrapper command); sets TV_PID, PORT, CONSOLE,
# INVITE, ROOM (the room path), TV (http://127.0.0.1:PORT) and QR_URL. PROGRAM, when set,
# names another program to start.
start_tavelo() {
    local line=$OUT/tavelo.line
    rm -f "$line"
    "$@" "${PROGRAM:-$BIN}" -test >"$line" 2>>"$OUT/tavelo.err" &
    TV_PID=$!
    PIDS+=("$TV_PID")
    wait_for_line "$line" 60 || die "the program printed no console address"
    CONSOLE=$(head -n1 "$line")
    PORT=$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$CONSOLE")
    TV=http://127.0.0.1:$PORT
    INVITE=$(curl -sf "${CONSOLE}invites" | python3 -c 'import json, sys; print((json.load(sys.stdin) or [""])[0])')
    [ -n "$INVITE" ] || die "no invite address (no private IPv4 address in the namespace?)"
    ROOM=/${INVITE#http://*/}
    QR_URL="${CONSOLE}qr?u=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$INVITE")"
}

start_nginx() {
    chmod 755 "$NGDIR"
    mkdir -p "$NGDIR/www" "$NGDIR/tmp"
    cat >"$NGDIR/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $NGDIR/nginx.pid;
error_log $NGDIR/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 20s;
    keepalive_requests 1000000;
    open_file_cache max=64;
    client_body_temp_path $NGDIR/tmp/body;
    proxy_temp_path $NGDIR/tmp/proxy;
    fastcgi_temp_path $NGDIR/tmp/fastcgi;
    uwsgi_temp_path $NGDIR/tmp/uwsgi;
    scgi_temp_path $NGDIR/tmp/scgi;
    types { text/html html; text/plain json; image/png png; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $NGDIR/www;
    }
}
EOF
    nginx -p "$NGDIR" -c "$NGDIR/nginx.conf" -e "$NGDIR/error.log" &
    NG_PID=$!
    PIDS+=("$NG_PID")
    NG=http://127.0.0.1:$NGINX_PORT
    local i
    for ((i = 0; i < 100; i++)); do
        if curl -s -o /dev/null "$NG/"; then
            # The master and its workers, for the CPU time they use.
            mapfile -t NG_PIDS < <(echo "$NG_PID"; ps -o pid= --ppid "$NG_PID" | tr -d ' ')
            return 0
        fi
        sleep 0.05
    done
    die "nginx did not start: $(cat "$NGDIR/error.log")"
}

# answers URL: waits up to 5 s for a server to answer at URL.
answers() {
    local i
    for ((i = 0; i < 100; i++)); do
        curl -s -o /dev/null "$1" && return 0
        sleep 0.05
    done
    return 1
}

# h2o as its Debian package runs it, on two threads. It refuses to serve as root, so it drops
# to nobody (who must be able to read the files) and writes no pid file, which it could only
# write after dropping rights; it is stopped by the pid it was started with.
start_h2o() {
    chmod 755 "$NGDIR/www"
    chmod 644 "$NGDIR"/www/*
    cat >"$NGDIR/h2o.conf" <<EOF
user: nobody
num-threads: 2
listen:
  host: 127.0.0.1
  port: $H2O_PORT
access-log: /dev/null
error-log: $NGDIR/h2o-error.log
hosts:
  default:
    paths:
      /:
        file.dir: $NGDIR/www
EOF
    h2o -c "$NGDIR/h2o.conf" >>"$OUT/h2o.out" 2>&1 &
    H2_PID=$!
    PIDS+=("$H2_PID")
    H2=http://127.0.0.1:$H2O_PORT
    answers "$H2/" || die "h2o did not start: $(cat "$NGDIR/h2o-error.log" "$OUT/h2o.out" 2>&1)"
}

# start_floor URL: (re)starts the bare epoll loop, answering every request with the program's
# own answer to URL, head and body byte for byte.
start_floor() {
    [ -z "${FL_PID:-}" ] || stop "$FL_PID"
    curl -sf -D "$NGDIR/floor.head" -o "$NGDIR/floor.body" "$1" || die "no answer to $1 for the floor"
    "$TOOLS/floor" "$FLOOR_PORT" 2 "$NGDIR/floor.head" "$NGDIR/floor.body" &
    FL_PID=$!
    PIDS+=("$FL_PID")
    FL=http://127.0.0.1:$FLOOR_PORT
    answers "$FL/" || die "the floor server did not start"
}

# Nanoseconds of CPU time used so far by the processes whose pids are given, all their threads:
# the scheduler's own count, fine enough for rounds of a second or two, where clock ticks
# (10 ms) would not be.
cpu_ns() {
    local pid task run rest total=0
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*/schedstat; do
            read -r run rest <"$task" 2>/dev/null || continue
            total=$((total + run))
        done
    done
    echo "$total"
}

# wrk_rate URL [WRK ARGS...]: sets RATE to the requests per second of one wrk run (2 threads,
# 64 connections), and CPU_US to the CPU time the server (the pids in CPU_PIDS) spent per
# request, in microseconds: unlike the rate, that hardly moves with the load of the machine's
# other users. A run with socket errors (on this shared machine, a stall of the whole VM
# shows as timeouts) is run again, twice at most, and then fails the benchmark; answers other
# than 2xx/3xx are allowed only when ALLOW_NON2XX is set. Sets CLIENT_US to wrk's own CPU time
# per request: wrk and the server share the two cores, so the rate follows the two together.
wrk_rate() {
    local url=$1 log try t0 t1 TIMEFORMAT='%3U %3S'
    shift
    for try in 1 2 3; do
        t0=$(cpu_ns "${CPU_PIDS[@]}")
        log=$({ time wrk -t2 -c64 -d"${DURATION}s" "$@" "$url"; } 2>"$OUT/wrk.time")
        t1=$(cpu_ns "${CPU_PIDS[@]}")
        printf '%s\n%s\n' "== wrk $* $url" "$log" >>"$OUT/wrk.log"
        grep -q 'Socket errors' <<<"$log" || break
        echo "  (socket errors from wrk, attempt $try: $(grep 'Socket errors' <<<"$log" | sed 's/^ *//'))"
        [ "$try" -lt 3 ] || die "socket errors from wrk on $url"
    done
    [ -n "${ALLOW_NON2XX:-}" ] || ! grep -q 'Non-2xx' <<<"$log" || die "error answers on $url"
    read -r RATE CPU_US CLIENT_US < <(stats rate "$OUT/wrk.log" $((t1 - t0)) 1000000000 \
        "$(tail -n1 "$OUT/wrk.time")")
    [ -n "$RATE" ] || die "no rate from wrk on $url"
}

# pairs NAME CMD_A CMD_B: runs A and B (each sets RATE and CPU_US), ROUNDS times, A first in
# odd rounds and B first in even ones, so that neither always follows the other; prints each
# round and the medians of A, of B and of A/B, and leaves them in MED_A, MED_B, MED_RATIO; the
# same for CPU time per request in MED_CPU_A, MED_CPU_B and MED_CPU_RATIO (B/A, so that above 1
# means A is the cheaper, as for the rates).
pairs() {
    local name=$1 a b ca cb r rounds=$OUT/pairs-$1.txt medians
    : >"$rounds"
    for ((r = 1; r <= ROUNDS; r++)); do
        if ((r % 2)); then
            $2
            a=$RATE ca=$CPU_US
            $3
            b=$RATE cb=$CPU_US
        else
            $3
            b=$RATE cb=$CPU_US
            $2
            a=$RATE ca=$CPU_US
        fi
        echo "$a $b $ca $cb" >>"$rounds"
        stats round "$name" "$r" "$a" "$b" "$ca" "$cb"
    done
    medians=$(stats pairs "$name" "$rounds")
    head -n1 <<<"$medians"
    read -r MED_A MED_B MED_RATIO MED_CPU_A MED_CPU_B MED_CPU_RATIO < <(tail -n1 <<<"$medians")
}

# peers NAME CMD...: runs each command (each sets RATE and CPU_US) one after another, ROUNDS
# times, each round beginning one further along the list (the program's first in round 1), so
# that every server takes every place in turn; prints each round, the program's first, the
# medians, and the medians of wrk's own CPU time per request against each. Leaves each
# server's median rate and CPU time per request in MED_RATES and MED_CPUS, and the medians of
# the per-round ratios of the program to each other server (its rate over theirs, their CPU
# time over its, so that above 1 the program is the better) in MED_RATIOS and MED_CPU_RATIOS.
peers() {
    local name=$1 r line medians all n
    shift
    n=$#
    local rounds=$OUT/peers-$name.txt clients=$OUT/clients-$name.txt
    : >"$rounds"
    : >"$clients"
    local cmds=("$@") rates=() cpus=() wrks=() i k
    for ((r = 1; r <= ROUNDS; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(((r - 1 + k) % n))
            ${cmds[$i]}
            rates[i]=$RATE cpus[i]=$CPU_US wrks[i]=$CLIENT_US
        done
        line=""
        for ((i = 0; i < n; i++)); do line+="${rates[i]} ${cpus[i]} "; done
        echo "$line" >>"$rounds"
        echo "${wrks[*]}" >>"$clients"
        # shellcheck disable=SC2086
        stats peer-round "$name" "$r" $line
    done
    medians=$(stats peers "$name" "$rounds")
    head -n1 <<<"$medians"
    stats clients "$name" "$clients"
    read -ra all < <(tail -n1 <<<"$medians")
    MED_RATES=() MED_CPUS=()
    for ((r = 0; r < n; r++)); do
        MED_RATES+=("${all[$((2 * r))]}")
        MED_CPUS+=("${all[$((2 * r + 1))]}")
    done
    MED_RATIOS=("${all[@]:$((2 * n)):$((n - 1))}")
    MED_CPU_RATIOS=("${all[@]:$((3 * n - 1)):$((n - 1))}")
}

echo "tavelo benchmark $(date -Is)"
echo "commit $(git rev-parse HEAD)$(git diff --quiet HEAD -- src pages CMakeLists.txt || echo ' (with local changes to src/, pages/ or CMakeLists.txt)')"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), $(uname -r)"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds $ROUNDS x ${DURATION}s, wrk -t2 -c64; ratios measured side by side, the order turned each round"
: >"$OUT/summary.tsv"

start_tavelo
start_nginx
curl -sf "$TV$ROOM" -o "$NGDIR/www/page.html"
cmp -s "$NGDIR/www/page.html" pages/audience.html || echo "note: served page differs from pages/audience.html"
start_h2o
echo "program pid $TV_PID port $PORT, nginx pid $NG_PID port $NGINX_PORT, h2o pid $H2_PID port $H2O_PORT, page $(stat -c %s "$NGDIR/www/page.html") bytes"

# post_messages [TV ROOM]: fills the board of the program at TV (by default the one measured)
# with 32 different messages of 100 CJK characters, posted 210 ms apart.
post_messages() {
    local msg code tv=${1:-$TV} room=${2:-$ROOM}
    python3 -c 'for i in range(32): print("".join(chr(0x4E00 + (i * 100 + j) * 7 % 20000) for j in range(100)))' >"$OUT/messages.txt"
    while IFS= read -r msg; do
        code=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $tv" --data-binary "$msg" "$tv$room")
        [ "$code" = 204 ] || die "message not accepted: $code"
        sleep 0.21
    done <"$OUT/messages.txt"
}

tv_page() { CPU_PIDS=("$TV_PID"); wrk_rate "$TV$ROOM"; }
ng_page() { CPU_PIDS=("${NG_PIDS[@]}"); wrk_rate "$NG/page.html"; }
h2_page() { CPU_PIDS=("$H2_PID"); wrk_rate "$H2/page.html"; }
tv_feed() { CPU_PIDS=("$TV_PID"); wrk_rate "${CONSOLE}feed"; }
ng_feed() { CPU_PIDS=("${NG_PIDS[@]}"); wrk_rate "$NG/feed.json"; }
h2_feed() { CPU_PIDS=("$H2_PID"); wrk_rate "$H2/feed.json"; }
fl_any() { CPU_PIDS=("$FL_PID"); wrk_rate "$FL/"; }
tv_post() { CPU_PIDS=("$TV_PID"); ALLOW_NON2XX=1 wrk_rate "$TV$ROOM" -s bench/post.lua -H "Origin: $TV"; }
tv_qr() { CPU_PIDS=("$TV_PID"); wrk_rate "$QR_URL"; }

# peer_summary NAME NGINX_BUDGET H2O_BUDGET: the summary rows of a peers run; the CPU ratios
# are the peer's time over the program's, so above 1 the program is the cheaper.
peer_summary() {
    summary "$1 GET req/s, vs nginx" "${MED_RATES[0]}" "${MED_RATES[1]}" "${MED_RATIOS[0]}" "$2"
    summary "$1 GET req/s, vs h2o" "${MED_RATES[0]}" "${MED_RATES[2]}" "${MED_RATIOS[1]}" "$3"
    summary "$1 GET req/s, vs floor" "${MED_RATES[0]}" "${MED_RATES[3]}" "${MED_RATIOS[2]}" "-"
    summary "$1 GET CPU us/req, vs nginx" "${MED_CPUS[0]}" "${MED_CPUS[1]}" "${MED_CPU_RATIOS[0]}" "-"
    summary "$1 GET CPU us/req, vs h2o" "${MED_CPUS[0]}" "${MED_CPUS[2]}" "${MED_CPU_RATIOS[1]}" ">=1.0"
    summary "$1 GET CPU us/req, vs floor" "${MED_CPUS[0]}" "${MED_CPUS[3]}" "${MED_CPU_RATIOS[2]}" "-"
}

if wanted page; then
    echo "== page: GET the audience page: program, nginx, h2o, floor (ratios: program to each)"
    start_floor "$TV$ROOM"
    peers page tv_page ng_page h2_page fl_any
    peer_summary page ">=1.2" ">=1.05"
fi

if wanted feed; then
    echo "== feed: 32 messages of 100 CJK characters: program, nginx, h2o, floor"
    post_messages
    curl -sf "${CONSOLE}feed" -o "$NGDIR/www/feed.json"
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d["Messages"]) == 32, d["Seq"]' "$NGDIR/www/feed.json" ||
        die "the feed does not hold 32 messages"
    chmod 644 "$NGDIR/www/feed.json"
    echo "  feed $(stat -c %s "$NGDIR/www/feed.json") bytes"
    start_floor "${CONSOLE}feed"
    peers feed tv_feed ng_feed h2_feed fl_any
    peer_summary feed ">=1.0" ">=1.0"
fi

if wanted ab; then
    [ -n "${TAVELO_BIN_B:-}" ] || die "section ab needs TAVELO_BIN_B"
    echo "== ab: program (A, $BIN) vs TAVELO_BIN_B (B, $TAVELO_BIN_B), page, feed and post"
    a_vars=("$TV_PID" "$PORT" "$CONSOLE" "$INVITE" "$ROOM" "$TV" "$QR_URL")
    PROGRAM=$TAVELO_BIN_B start_tavelo
    B_PID=$TV_PID B_TV=$TV B_ROOM=$ROOM B_CONSOLE=$CONSOLE
    read -r TV_PID PORT CONSOLE INVITE ROOM TV QR_URL <<<"${a_vars[*]}"
    b_page() { CPU_PIDS=("$B_PID"); wrk_rate "$B_TV$B_ROOM"; }
    b_feed() { CPU_PIDS=("$B_PID"); wrk_rate "${B_CONSOLE}feed"; }
    b_post() { CPU_PIDS=("$B_PID"); ALLOW_NON2XX=1 wrk_rate "$B_TV$B_ROOM" -s bench/post.lua -H "Origin: $B_TV"; }
    pairs ab-page tv_page b_page
    summary "page req/s, A vs B" "$MED_A" "$MED_B" "$MED_RATIO" "-"
    summary "page CPU us/req, A vs B" "$MED_CPU_A" "$MED_CPU_B" "$MED_CPU_RATIO" "-"
    [ -s "$NGDIR/www/feed.json" ] || post_messages
    post_messages "$B_TV" "$B_ROOM"
    cmp -s <(curl -sf "${CONSOLE}feed") <(curl -sf "${B_CONSOLE}feed") || die "the two feeds differ"
    pairs ab-feed tv_feed b_feed
    summary "feed req/s, A vs B" "$MED_A" "$MED_B" "$MED_RATIO" "-"
    summary "feed CPU us/req, A vs B" "$MED_CPU_A" "$MED_CPU_B" "$MED_CPU_RATIO" "-"
    pairs ab-post tv_post b_post
    summary "post answers/s, A vs B" "$MED_A" "$MED_B" "$MED_RATIO" "-"
    summary "post CPU us/answer, A vs B" "$MED_CPU_A" "$MED_CPU_B" "$MED_CPU_RATIO" "-"
    stop "$B_PID"
fi

if wanted post; then
    echo "== post: POST messages as fast as wrk goes (program, A) vs nginx page GET (B)"
    pairs post tv_post ng_page
    stats posts "$OUT/wrk.log"
    summary "post (mostly 429), answers/s" "$MED_A" "$MED_B" "$MED_RATIO" ">=0.8"
    summary "post vs nginx page, CPU us/answer" "$MED_CPU_A" "$MED_CPU_B" "$MED_CPU_RATIO" "-"
fi

if wanted qr; then
    echo "== qr: PNG images per second, both cores, nothing cached"
    rates=() cpus=()
    for ((r = 1; r <= ROUNDS; r++)); do
        tv_qr
        rates+=("$RATE") cpus+=("$CPU_US")
        printf '  qr       round %d: %9.0f /s | CPU %7.1f us/image\n' "$r" "$RATE" "$CPU_US"
    done
    med=$(stats median "${rates[@]}")
    cpu=$(stats median "${cpus[@]}")
    # What two cores would give if the program had them to itself (wrk takes some of them).
    cap=$(python3 -c 'import sys; print(round(2e6 / float(sys.argv[1])))' "$cpu")
    printf '  qr       median : %9.0f /s | CPU %7.1f us/image, so %s images/s on two whole cores\n' "$med" "$cpu" "$cap"
    summary "qr PNG, images/s" "$med" "-" "-" ">=5000"
    summary "qr PNG, CPU us/image (2 cores: /s)" "$cpu" "$cap" "-" "-"
fi

if wanted threads; then
    echo "== threads: program on both cores (A) vs pinned to core 0 (B), wrk unpinned"
    both() { taskset -a -p -c 0,1 "$TV_PID" >/dev/null; "$1"; }
    one() { taskset -a -p -c 0 "$TV_PID" >/dev/null; "$1"; }
    both_page() { both tv_page; }
    one_page() { one tv_page; }
    both_qr() { both tv_qr; }
    one_qr() { one tv_qr; }
    pairs page both_page one_page
    summary "page, 2 cores vs 1 core, req/s" "$MED_A" "$MED_B" "$MED_RATIO" "-"
    pairs qr both_qr one_qr
    summary "qr, 2 cores vs 1 core, images/s" "$MED_A" "$MED_B" "$MED_RATIO" "-"
    taskset -a -p -c 0,1 "$TV_PID" >/dev/null
fi

if wanted memory; then
    echo "== memory: fresh program; page rate with $HELD idle connections held (A) vs without (B)"
    stop "$TV_PID"
    start_tavelo
    sleep 0.5
    idle=$(rss_kib "$TV_PID")
    echo "  idle RSS after start: $idle KiB"
    # The holder opens its connections with one page request each (the idle limit then
    # counts from that answer), says "ready", holds them a few seconds past the wrk run and
    # reports how many stayed open.
    held_page() {
        local out=$OUT/holder.out hpid before after
        rm -f "$out"
        "$TOOLS/holder" "$PORT" "$HELD" "$ROOM" $((DURATION + 5)) >"$out" &
        hpid=$!
        PIDS+=("$hpid")
        wait_for_line "$out" 40 || die "the holder did not get its connections answered"
        before=$(rss_kib "$TV_PID")
        tv_page
        after=$(rss_kib "$TV_PID")
        wait "$hpid" || die "the holder failed"
        forget "$hpid"
        grep -qx "open $HELD" "$out" || die "held connections were closed early: $(tail -n1 "$out")"
        echo "$before $after" >>"$OUT/held-rss.txt"
    }
    rm -f "$OUT/held-rss.txt"
    pairs memory held_page tv_page
    held=$(tr ' ' '\n' <"$OUT/held-rss.txt" | sort -g | tail -n1)  # the largest sample
    sleep 1
    after_load=$(rss_kib "$TV_PID")
    echo "  RSS with $HELD held (max of samples before and after each wrk run): $held KiB"
    echo "  RSS idle after the rounds: $after_load KiB; peak (VmHWM) $(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$TV_PID/status") KiB"
    summary "idle RSS after start, KiB" "$idle" "-" "-" "<=4096"
    summary "RSS with $HELD idle connections, KiB" "$held" "-" "-" "<=65536"
    summary "RSS idle after the held rounds, KiB" "$after_load" "-" "-" "-"
    summary "page req/s, held vs idle" "$MED_A" "$MED_B" "$MED_RATIO" ">=0.8"
    summary "page CPU us/request, held vs idle" "$MED_CPU_A" "$MED_CPU_B" "$MED_CPU_RATIO" "-"
fi

if wanted startup; then
    # firstline -n times spawn to the end of the first line, 300 times, and prints the median and
    # the least; /bin/echo is the floor of spawning anything here. hyperfine times the whole
    # wrapper (its own start, the program's start, the kill and the reaping) as a cross-check.
    echo "== startup: spawn until the console line is read, 300 runs; then the program is killed"
    "$TOOLS/firstline" -n 20 "$BIN" -test >/dev/null  # warm-up
    read -r prog prog_min < <("$TOOLS/firstline" -n 300 "$BIN" -test)
    read -r echo_med echo_min < <("$TOOLS/firstline" -n 300 /bin/echo ready)
    echo "  median $prog ms (least $prog_min); /bin/echo ready: median $echo_med ms (least $echo_min)"
    hyperfine -N --warmup 20 --runs 300 --export-json "$OUT/startup.json" \
        "$TOOLS/firstline $BIN -test" "$TOOLS/firstline /bin/echo ready" >"$OUT/hyperfine.txt"
    read -r hf_prog hf_echo < <(stats hyperfine "$OUT/startup.json")
    echo "  hyperfine, whole wrapper: median $hf_prog ms; with /bin/echo ready $hf_echo ms"
    summary "start-up to console line, median ms" "$prog" "$echo_med" "-" "<=5"
    summary "same, hyperfine of the whole wrapper, ms" "$hf_prog" "$hf_echo" "-" "-"
fi

if wanted callgrind; then
    echo "== callgrind: instructions per request = (Ir($CG_HIGH) - Ir($CG_LOW)) / $((CG_HIGH - CG_LOW)), one keep-alive connection;"
    echo "   feed with 32 x 100 CJK characters, post answered 429"
    stop "$TV_PID"
    stop "$NG_PID"
    stop "$H2_PID"
    [ -z "${FL_PID:-}" ] || stop "$FL_PID"
    declare -A irPer  # instructions per request by kind and run, as in "page-1"
    for run in 1 2; do
        start_tavelo valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.$run" --dump-instr=no
        post_messages  # the feed then holds 32 x 100 CJK characters, as above
        declare -A target=([page]="GET $ROOM" [feed]="GET ${CONSOLE#"$TV"}feed"
                           [post]="POST $ROOM 弹幕测试" [qr]="GET ${QR_URL#"$TV"}")
        dump=0
        line="  run $run:"
        for kind in page feed post qr; do
            # shellcheck disable=SC2086
            python3 bench/repeat.py "$PORT" 10 ${target[$kind]} >/dev/null  # warm-up
            irs=()
            for n in "$CG_LOW" "$CG_HIGH"; do
                callgrind_control -z "$TV_PID" >/dev/null 2>&1
                # shellcheck disable=SC2086
                statuses=$(python3 bench/repeat.py "$PORT" "$n" ${target[$kind]})
                callgrind_control -d "$kind-$n" "$TV_PID" >/dev/null 2>&1
                dump=$((dump + 1))
                irs+=("$(stats ir "$OUT/callgrind.$run.$dump")")
                echo "$kind $n: Ir ${irs[-1]}, answers $statuses" >>"$OUT/callgrind.txt"
                case $kind:$statuses in
                    page:200:"$n" | feed:200:"$n" | qr:200:"$n" | post:*429:*) ;;
                    *) die "unexpected answers to $kind under callgrind: $statuses" ;;
                esac
            done
            irPer[$kind-$run]=$(stats per-request "${irs[0]}" "${irs[1]}" "$CG_LOW" "$CG_HIGH")
            line+=" $kind ${irPer[$kind-$run]}"
        done
        echo "$line"
        stop "$TV_PID"
    done
    for kind in page feed post qr; do
        summary "Ir per request, $kind (run 1 / run 2)" "${irPer[$kind-1]}" "${irPer[$kind-2]}" - -
    done
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== summary (medians; ratios measured side by side, same run)"
stats summary "$OUT/summary.tsv"
echo "raw output: $OUT"
