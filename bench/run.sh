#!/usr/bin/env bash
# Benchmark of the room server, side by side with nginx and h2o serving the same bytes as static
# files (their configurations are in bench/conf/), and with a bare epoll loop (bench/floor.cpp)
# that answers with one precomputed write: the floor of what the system calls of a keep-alive
# exchange cost.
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
# before a change; then the posts of the one measured with no blocked words and with 500.
#
# It builds an optimised program and the helpers of bench/ (bench/CMakeLists.txt) in
# build-bench/, then runs itself again inside a network namespace of its own
# (tests/netns-run.sh) whose veth pair gives the program a private address and so an invite.
# All traffic goes to 127.0.0.1 inside that namespace; every process started here is stopped by
# pid on the way out.
#
# The shell only starts and stops processes and appends one JSON line per measurement to
# build-bench/bench-out/<time>/raw.jsonl; bench/stats.py makes every figure, ratio, budget
# verdict and table from that file alone, printing the report as the run goes (report.txt at
# the end). "python3 bench/stats.py report RAW" makes it again from an old run's raw file.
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
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVELO_TESTS=OFF >/dev/null
    targets=(holder firstline floor)
    [ -n "${TAVELO_BIN:-}" ] || targets+=(tavelo)
    ninja -C "$BUILD" "${targets[@]}"
    exec tests/netns-run.sh bash bench/run.sh "$@"
fi

# ---- inside the namespace ----------------------------------------------------------------

SECTIONS=("$@")
[ ${#SECTIONS[@]} -gt 0 ] || SECTIONS=(page feed post qr threads memory startup callgrind)
OUT=$BUILD/bench-out/$(date +%Y%m%d-%H%M%S)
RAW=$OUT/raw.jsonl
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

exec > >(tee "$OUT/console.txt") 2>&1
ulimit -n "$(ulimit -Hn)"   # room for the held connections

die() { echo "bench: $*" >&2; exit 1; }
wanted() { local s; for s in "${SECTIONS[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
stats() { python3 bench/stats.py "$@"; }
rss_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB$/\1/p" "/proc/$1/status"; }
# record FIELD...: appends one measurement of the current SECTION to the raw file (FIELD is
# name=text or name:=number; see bench/stats.py).
SECTION=
record() { stats record "$RAW" ${SECTION:+"section=$SECTION"} "$@"; }
# progress: prints the lines of the report that the measurements so far complete.
progress() { stats progress "$RAW"; }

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

# start_program INSTANCE PROGRAM [WRAPPER...]: starts PROGRAM -test (under the wrapper command,
# if one is given) and fills the associative array named INSTANCE with its pid, port, console
# (the console address), invite, room (the room path), tv (http://127.0.0.1:PORT) and qr (the
# console's QR Code address for the invite).
start_program() {
    local -n inst=$1
    local program=$2 line=$OUT/tavelo.line
    shift 2
    rm -f "$line"
    "$@" "$program" -test >"$line" 2>>"$OUT/tavelo.err" &
    inst['pid']=$!
    PIDS+=("${inst[pid]}")
    wait_for_line "$line" 60 || die "the program printed no console address"
    inst['console']=$(head -n1 "$line")
    inst['port']=$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"${inst[console]}")
    inst['tv']=http://127.0.0.1:${inst[port]}
    inst['invite']=$(curl -sf "${inst[console]}invites" | stats first-invite)
    [ -n "${inst[invite]}" ] || die "no invite address (no private IPv4 address in the namespace?)"
    inst['room']=/${inst[invite]#http://*/}
    inst['qr']="${inst[console]}qr?u=$(stats quote "${inst[invite]}")"
}

# start_tavelo [WRAPPER...]: starts the program measured, whose figures every section uses as
# TV_PID, PORT, CONSOLE, ROOM, TV and QR_URL (see start_program).
start_tavelo() {
    local -A tv
    start_program tv "$BIN" "$@"
    TV_PID=${tv[pid]} PORT=${tv[port]} CONSOLE=${tv[console]} ROOM=${tv[room]} TV=${tv[tv]}
    QR_URL=${tv[qr]}
}

# conf NAME PORT: bench/conf/NAME with the temporary folder and PORT put in, into that folder.
conf() {
    sed -e "s|@DIR@|$NGDIR|g" -e "s|@PORT@|$2|g" "bench/conf/$1" >"$NGDIR/$1"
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

start_nginx() {
    chmod 755 "$NGDIR"
    mkdir -p "$NGDIR/www" "$NGDIR/tmp"
    conf nginx.conf "$NGINX_PORT"
    nginx -p "$NGDIR" -c "$NGDIR/nginx.conf" -e "$NGDIR/error.log" &
    NG_PID=$!
    PIDS+=("$NG_PID")
    NG=http://127.0.0.1:$NGINX_PORT
    answers "$NG/" || die "nginx did not start: $(cat "$NGDIR/error.log")"
    # The master and its workers, for the CPU time they use (comma-separated, as wrk_rate takes).
    NG_PIDS=$({ echo "$NG_PID"; ps -o pid= --ppid "$NG_PID"; } | tr -d ' ' | paste -sd,)
}

# h2o drops to nobody (who must be able to read the files) and writes no pid file, which it
# could only write after dropping rights; it is stopped by the pid it was started with.
start_h2o() {
    chmod 755 "$NGDIR/www"
    chmod 644 "$NGDIR"/www/*
    conf h2o.conf "$H2O_PORT"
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

# wrk_rate [--any-status] NAME SERVER ROUND PIDS URL [WRK ARGS...]: one wrk run (2 threads, 64
# connections), recorded as measure NAME, server SERVER, round ROUND, with the CPU time that
# the server (PIDS, its pids separated by commas) used meanwhile: unlike the rate, that hardly
# moves with the load of the machine's other users. wrk's own CPU time goes with it: wrk and
# the server share the two cores, so the rate follows the two together. A run with socket
# errors (on this shared machine, a stall of the whole VM shows as timeouts) is run again,
# twice at most, and then fails the benchmark; answers other than 2xx/3xx fail it too, unless
# --any-status is given.
wrk_rate() {
    local any_status=false
    [ "$1" != --any-status ] || { any_status=true; shift; }
    local name=$1 server=$2 round=$3 pids url=$5 out=$OUT/wrk.out try t0 t1 user sys
    local TIMEFORMAT='%3U %3S'
    IFS=, read -ra pids <<<"$4"
    shift 5
    for try in 1 2 3; do
        t0=$(cpu_ns "${pids[@]}")
        { time wrk -t2 -c64 -d"${DURATION}s" "$@" "$url" >"$out"; } 2>"$OUT/wrk.time"
        t1=$(cpu_ns "${pids[@]}")
        { echo "== wrk $* $url"; cat "$out"; } >>"$OUT/wrk.log"
        grep -q 'Socket errors' "$out" || break
        echo "  (socket errors from wrk, attempt $try: $(grep 'Socket errors' "$out" | sed 's/^ *//'))"
        [ "$try" -lt 3 ] || die "socket errors from wrk on $url"
    done
    $any_status || ! grep -q 'Non-2xx' "$out" || die "error answers on $url"
    read -r user sys < <(tail -n1 "$OUT/wrk.time")
    record what=wrk "name=$name" "server=$server" "round:=$round" "url=$url" "args=$*" \
        "attempts:=$try" "cpu_ns:=$((t1 - t0))" "client_user_s:=$user" "client_sys_s:=$sys" \
        --wrk "$out"
}

# measure NAME SERVER=CMD ROUND: runs CMD NAME SERVER ROUND. The commands below end in one
# wrk_rate, to which they hand these three on as its record's labels.
measure() {
    "${2#*=}" "$1" "${2%%=*}" "$3"
}

# pairs NAME SERVER_A=CMD_A SERVER_B=CMD_B: measures A and B, ROUNDS times, A first in odd
# rounds and B first in even ones, so that neither always follows the other.
pairs() {
    local name=$1 a=$2 b=$3 round
    for ((round = 1; round <= ROUNDS; round++)); do
        if ((round % 2)); then
            measure "$name" "$a" "$round"
            measure "$name" "$b" "$round"
        else
            measure "$name" "$b" "$round"
            measure "$name" "$a" "$round"
        fi
        progress
    done
    record what=done "name=$name"
    progress
}

# peers NAME SERVER=CMD...: measures each one after another, ROUNDS times, each round beginning
# one further along the list (the program's first in round 1), so that every server takes
# every place in turn.
peers() {
    local name=$1
    shift
    local cmds=("$@") n=$# i k round
    for ((round = 1; round <= ROUNDS; round++)); do
        for ((k = 0; k < n; k++)); do
            i=$(((round - 1 + k) % n))
            measure "$name" "${cmds[i]}" "$round"
        done
        progress
    done
    record what=done "name=$name"
    progress
}

git diff --quiet HEAD -- src pages CMakeLists.txt && changes=false || changes=true
record what=run "date=$(date -Is)" "commit=$(git rev-parse HEAD)" "local_changes:=$changes" \
    "cores:=$(nproc)" "mem_kib:=$(awk '/MemTotal/ {print $2}' /proc/meminfo)" \
    "kernel=$(uname -r)" "load=$(cut -d' ' -f1-3 /proc/loadavg)" "rounds:=$ROUNDS" \
    "duration:=$DURATION" "cg_low:=$CG_LOW" "cg_high:=$CG_HIGH" "held:=$HELD" \
    "sections=${SECTIONS[*]}" "bin=$BIN" "bin_b=${TAVELO_BIN_B:-}"

start_tavelo
start_nginx
curl -sf "$TV$ROOM" -o "$NGDIR/www/page.html"
cmp -s "$NGDIR/www/page.html" pages/audience.html && same=true || same=false
record what=page "bytes:=$(stat -c %s "$NGDIR/www/page.html")" "same_as_source:=$same"
start_h2o
progress
echo "program pid $TV_PID port $PORT, nginx pid $NG_PID port $NGINX_PORT, h2o pid $H2_PID port $H2O_PORT; raw output $OUT"

# post_messages [TV ROOM]: fills the board of the program at TV (by default the one measured)
# with 32 different messages of 100 CJK characters, posted 210 ms apart.
post_messages() {
    local msg code tv=${1:-$TV} room=${2:-$ROOM}
    stats messages >"$OUT/messages.txt"
    while IFS= read -r msg; do
        code=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $tv" --data-binary "$msg" "$tv$room")
        [ "$code" = 204 ] || die "message not accepted: $code"
        sleep 0.21
    done <"$OUT/messages.txt"
}

# What each server is measured with: called with NAME SERVER ROUND (see measure).
tv_page() { wrk_rate "$@" "$TV_PID" "$TV$ROOM"; }
ng_page() { wrk_rate "$@" "$NG_PIDS" "$NG/page.html"; }
h2_page() { wrk_rate "$@" "$H2_PID" "$H2/page.html"; }
tv_feed() { wrk_rate "$@" "$TV_PID" "${CONSOLE}feed"; }
ng_feed() { wrk_rate "$@" "$NG_PIDS" "$NG/feed.json"; }
h2_feed() { wrk_rate "$@" "$H2_PID" "$H2/feed.json"; }
fl_any() { wrk_rate "$@" "$FL_PID" "$FL/"; }
tv_post() { wrk_rate --any-status "$@" "$TV_PID" "$TV$ROOM" -s bench/post.lua -H "Origin: $TV"; }
tv_qr() { wrk_rate "$@" "$TV_PID" "$QR_URL"; }

if wanted page; then
    SECTION=page
    start_floor "$TV$ROOM"
    peers page tavelo=tv_page nginx=ng_page h2o=h2_page floor=fl_any
fi

if wanted feed; then
    SECTION=feed
    post_messages
    curl -sf "${CONSOLE}feed" -o "$NGDIR/www/feed.json"
    stats feed-count "$NGDIR/www/feed.json" 32 || die "the feed does not hold 32 messages"
    chmod 644 "$NGDIR/www/feed.json"
    record what=feed "bytes:=$(stat -c %s "$NGDIR/www/feed.json")"
    start_floor "${CONSOLE}feed"
    peers feed tavelo=tv_feed nginx=ng_feed h2o=h2_feed floor=fl_any
fi

if wanted ab; then
    SECTION=ab
    [ -n "${TAVELO_BIN_B:-}" ] || die "section ab needs TAVELO_BIN_B"
    declare -A B
    start_program B "$TAVELO_BIN_B"
    b_page() { wrk_rate "$@" "${B[pid]}" "${B[tv]}${B[room]}"; }
    b_feed() { wrk_rate "$@" "${B[pid]}" "${B[console]}feed"; }
    b_post() { wrk_rate --any-status "$@" "${B[pid]}" "${B[tv]}${B[room]}" -s bench/post.lua -H "Origin: ${B[tv]}"; }
    pairs ab-page A=tv_page B=b_page
    [ -s "$NGDIR/www/feed.json" ] || post_messages
    post_messages "${B[tv]}" "${B[room]}"
    cmp -s <(curl -sf "${CONSOLE}feed") <(curl -sf "${B[console]}feed") || die "the two feeds differ"
    pairs ab-feed A=tv_feed B=b_feed
    pairs ab-post A=tv_post B=b_post
    stop "${B[pid]}"
    # The program measured beside itself with 500 blocked words: what they add to a post.
    declare -A W
    start_program W "$BIN"
    stats words | curl -sf -X POST -H "Origin: ${W[tv]}" --data-binary @- "${W[console]}words" ||
        die "the blocked words were not saved"
    w_post() { wrk_rate --any-status "$@" "${W[pid]}" "${W[tv]}${W[room]}" -s bench/post.lua -H "Origin: ${W[tv]}"; }
    pairs ab-words A=tv_post B=w_post
    stop "${W[pid]}"
fi

if wanted post; then
    SECTION=post
    pairs post tavelo=tv_post nginx=ng_page
fi

if wanted qr; then
    SECTION=qr
    for ((round = 1; round <= ROUNDS; round++)); do
        tv_qr qr tavelo "$round"
        progress
    done
    record what=done name=qr
    progress
fi

if wanted threads; then
    SECTION=threads
    both() { taskset -a -p -c 0,1 "$TV_PID" >/dev/null; "$@"; }
    one() { taskset -a -p -c 0 "$TV_PID" >/dev/null; "$@"; }
    both_page() { both tv_page "$@"; }
    one_page() { one tv_page "$@"; }
    both_qr() { both tv_qr "$@"; }
    one_qr() { one tv_qr "$@"; }
    pairs page both=both_page one=one_page
    pairs qr both=both_qr one=one_qr
    taskset -a -p -c 0,1 "$TV_PID" >/dev/null
fi

if wanted memory; then
    SECTION=memory
    stop "$TV_PID"
    start_tavelo
    sleep 0.5
    record what=rss at=start "kib:=$(rss_kib "$TV_PID" VmRSS)"
    progress
    # The holder opens its connections with one page request each (the idle limit then
    # counts from that answer), says "ready", holds them a few seconds past the wrk run and
    # reports how many stayed open. The program's RSS is taken before and after the run.
    held_page() {  # NAME SERVER ROUND, as tv_page
        local out=$OUT/holder.out hpid before after
        rm -f "$out"
        "$TOOLS/holder" "$PORT" "$HELD" "$ROOM" $((DURATION + 5)) >"$out" &
        hpid=$!
        PIDS+=("$hpid")
        wait_for_line "$out" 40 || die "the holder did not get its connections answered"
        before=$(rss_kib "$TV_PID" VmRSS)
        tv_page "$@"
        after=$(rss_kib "$TV_PID" VmRSS)
        wait "$hpid" || die "the holder failed"
        forget "$hpid"
        grep -qx "open $HELD" "$out" || die "held connections were closed early: $(tail -n1 "$out")"
        record what=rss at=held "round:=$3" "before_kib:=$before" "after_kib:=$after"
    }
    pairs memory held=held_page idle=tv_page
    sleep 1
    record what=rss "at=after rounds" "kib:=$(rss_kib "$TV_PID" VmRSS)" "hwm_kib:=$(rss_kib "$TV_PID" VmHWM)"
    progress
fi

if wanted startup; then
    SECTION=startup
    # firstline -n times spawn to the end of the first line, 300 times, and prints the median and
    # the least; /bin/echo is the floor of spawning anything here. hyperfine times the whole
    # wrapper (its own start, the program's start, the kill and the reaping) as a cross-check.
    "$TOOLS/firstline" -n 20 "$BIN" -test >/dev/null  # warm-up
    read -r med least < <("$TOOLS/firstline" -n 300 "$BIN" -test)
    record what=firstline command=tavelo "median_ms:=$med" "least_ms:=$least"
    read -r med least < <("$TOOLS/firstline" -n 300 /bin/echo ready)
    record what=firstline command=echo "median_ms:=$med" "least_ms:=$least"
    progress
    hyperfine -N --warmup 20 --runs 300 --export-json "$OUT/startup.json" \
        "$TOOLS/firstline $BIN -test" "$TOOLS/firstline /bin/echo ready" >"$OUT/hyperfine.txt"
    record what=hyperfine --hyperfine "$OUT/startup.json"
    progress
fi

if wanted callgrind; then
    SECTION=callgrind
    stop "$TV_PID"
    stop "$NG_PID"
    stop "$H2_PID"
    [ -z "${FL_PID:-}" ] || stop "$FL_PID"
    for run in 1 2; do
        start_tavelo valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.$run" --dump-instr=no
        post_messages  # the feed then holds 32 x 100 CJK characters, as above
        declare -A target=([page]="GET $ROOM" [feed]="GET ${CONSOLE#"$TV"}feed"
                           [post]="POST $ROOM 弹幕测试" [qr]="GET ${QR_URL#"$TV"}")
        dump=0
        for kind in page feed post qr; do
            # shellcheck disable=SC2086
            python3 bench/repeat.py "$PORT" 10 ${target[$kind]} >/dev/null  # warm-up
            for n in "$CG_LOW" "$CG_HIGH"; do
                callgrind_control -z "$TV_PID" >/dev/null 2>&1
                # shellcheck disable=SC2086
                statuses=$(python3 bench/repeat.py "$PORT" "$n" ${target[$kind]})
                callgrind_control -d "$kind-$n" "$TV_PID" >/dev/null 2>&1
                dump=$((dump + 1))
                case $kind:$statuses in
                    page:200:"$n" | feed:200:"$n" | qr:200:"$n" | post:*429:*) ;;
                    *) die "unexpected answers to $kind under callgrind: $statuses" ;;
                esac
                record what=callgrind "run:=$run" "kind=$kind" "n:=$n" "answers=$statuses" \
                    --callgrind "$OUT/callgrind.$run.$dump"
            done
        done
        progress
        stop "$TV_PID"
    done
fi

SECTION=
record what=end "load=$(cut -d' ' -f1-3 /proc/loadavg)"
progress
stats report "$RAW" >"$OUT/report.txt"
echo "raw output: $OUT (the report again: python3 bench/stats.py report $RAW)"
