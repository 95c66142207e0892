#!/usr/bin/env bash
# Send-to-screen latency of the console, in Chromium against the real program.
#
#   bash bench/latency.sh [COUNT]      (COUNT messages a run, 300 by default: about 2 minutes)
#
# Builds an optimised program in build-latency/ (or takes TAVELO_BIN), then runs
# bench/latency.mjs inside a network namespace of its own (tests/netns-run.sh: the program finds
# a private address there and hands out an invite; all traffic goes to 127.0.0.1 inside it):
# one run on loopback as it is, one with 300 ms ± 200 ms added each way between browser and
# server. bench/latency.py prints the figures and draws bench/latency.png. Raw output goes to
# build-latency/out/<time>/. Run as root; installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-300}
source scripts/packages.sh
packages=(cmake make g++ libboost1.81-dev zlib1g-dev chromium iproute2 util-linux python3 gnuplot-nox)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
ensurePackages "${packages[@]}"
[ -d tests/browser/node_modules ] || npm ci --prefix tests/browser --no-audit --no-fund
bin=${TAVELO_BIN:-}
if [ -z "$bin" ]; then
    cmake -S . -B build-latency -DCMAKE_BUILD_TYPE=Release -DTAVELO_TESTS=OFF >/dev/null
    cmake --build build-latency --target tavelo -j2 >/dev/null
    bin=build-latency/tavelo
fi
out=build-latency/out/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
{
    echo "tavelo send-to-screen latency $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit $(git rev-parse HEAD)$(git diff --quiet HEAD -- src pages CMakeLists.txt || echo ' (with local changes to src/, pages/ or CMakeLists.txt)')"
    echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), $(uname -r); $(chromium --version 2>/dev/null | head -n1)"
    echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    TAVELO_BIN=$(realpath "$bin") tests/netns-run.sh node bench/latency.mjs "$out" "$count"
    echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 bench/latency.py "$out" "$out/latency.png"
} 2>&1 | tee "$out/report.txt"
cp "$out/latency.png" bench/latency.png
echo "plot: bench/latency.png; raw output: $out"
