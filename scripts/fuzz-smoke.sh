#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on, the root build's TAVELO_FUZZ option) and runs each for a short while from its seed corpus. Any crash, sanitizer report, broken
# invariant or hang fails the run; the input that did it is left in build-fuzz/findings/.
# Usage: scripts/fuzz-smoke.sh [SECONDS_PER_TARGET] [TARGET...]   (default 20 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request path text flags json qr)

# What only the fuzz targets need; scripts/setup.sh test installs these too.
source scripts/packages.sh
ensurePackages clang libclang-rt-14-dev libqrcodegencpp-dev libboost1.81-dev zlib1g-dev cmake

build="$root/build-fuzz"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DTAVELO_FUZZ=ON -DTAVELO_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

findings="$build/findings"
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
  # The seeds stay as committed; what the run learns goes to a scratch corpus.
  work=$(mktemp -d)
  maxLen=4096
  case "$t" in
    request) maxLen=20000 ;;
    qr) maxLen=2400 ;;
  esac
  echo "== fuzz_$t for ${seconds}s"
  if nice -n 10 "$build/fuzz/fuzz_$t" "$work" fuzz/corpus/"$t" -max_total_time="$seconds" \
      -max_len="$maxLen" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/$t-" >"$build/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$build/$t.log" || true
  else
    echo "fuzz_$t failed:" >&2
    tail -40 "$build/$t.log" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
