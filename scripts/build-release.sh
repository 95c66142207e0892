#!/bin/bash
# Builds the two programs of a release from a source tree, in the configuration the test suite
# tests and without the tests: OUT/linux/tavelo (static) and OUT/windows/tavelo.exe.
# scripts/release.sh packs them; the release test builds twice and compares.
# Usage: scripts/build-release.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
# The commit's time stands for "now" in every tool that would otherwise read the clock.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_TESTS=OFF)
cmake -S "$src" -B "$out/linux" "${common[@]}" >/dev/null
cmake -S "$src" -B "$out/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" "${common[@]}" >/dev/null
cmake --build "$out/linux" --target tavelo -j"$(nproc)" >/dev/null
cmake --build "$out/windows" --target tavelo -j"$(nproc)" >/dev/null
echo "$out/linux/tavelo"
echo "$out/windows/tavelo.exe"
