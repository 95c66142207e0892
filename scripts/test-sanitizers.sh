#!/bin/bash
# Builds the program and its unit and integration tests twice more, once with AddressSanitizer
# and UndefinedBehaviorSanitizer (g++) and once with ThreadSanitizer (clang, which also checks
# the lock annotations), and runs them (the slow tests
# are left to the ordinary build). The program under test is the sanitized one too; whatever a
# sanitizer reports, in a test or in the program, goes to a log file and fails the run.
# Usage: scripts/test-sanitizers.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
jobs=$(nproc)
status=0

for kind in "${kinds[@]}"; do
  compiler=g++
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" ;;
    # clang's, so that the one build both finds races and checks the lock annotations.
    tsan) flags="-fsanitize=thread" compiler=clang++ ;;
    *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
  esac
  dir="$root/build-$kind"
  logs="$dir/sanitizer-logs"
  echo "== $kind: building in $dir"
  # Debug keeps the assertions; -O1 keeps the tests' timing close to the real thing.
  # A build directory made with the other compiler is made again.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "CMAKE_CXX_COMPILER:[A-Z]*=.*$compiler\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTAVELO_TESTS=ON -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_CXX_FLAGS="-O1 -g $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  nice -n 10 cmake --build "$dir" -j"$jobs"

  rm -rf "$logs"
  mkdir -p "$logs"
  # Child processes inherit these, so the program started by the integration tests reports
  # into the same folder. halt_on_error makes a race fail the process that has it.
  export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1"

  echo "== $kind: unit and integration tests"
  (cd "$dir" && ctest --output-on-failure -L 'unit|integration' -LE slow --timeout 600) || status=1
  # Many clients at once through the server's threads: the hostile tests whose checks do not
  # hang on timing, a suite of their own (the rest are left to the ordinary build).
  if [ -x "$dir/tests/tavelo_hostile" ]; then
    echo "== $kind: concurrent clients"
    "$dir/tests/tavelo_hostile" --gtest_filter='HostileConcurrent.*' || status=1
  fi
  if compgen -G "$logs/*" >/dev/null; then
    echo "== $kind: sanitizer reports:" >&2
    for f in "$logs"/*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    status=1
  else
    echo "== $kind: no sanitizer reports"
  fi
done
exit $status
