#!/bin/bash
# Cross-builds the Windows program, build-win/tavelo.exe, with MinGW-w64 on Debian 12.
# With "test" it also builds the Windows unit tests, which run under Wine (scripts/test.sh).
# Needs: cmake g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libboost1.81-dev python3 (which draws
# the icon), and wine64 for tests
# Usage: scripts/build-windows.sh [test]
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "missing the cross compiler: apt-get install g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libboost1.81-dev python3" >&2
  exit 1
fi
tests=$([ "${1:-}" = test ] && echo ON || echo OFF)
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVELO_TESTS="$tests" >/dev/null
cmake --build build-win -j"$(nproc)"
