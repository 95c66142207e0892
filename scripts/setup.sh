#!/bin/bash
# Installs what the project needs on Debian 12 (when missing) and builds it.
# Usage: scripts/setup.sh [run|test]   ("run" installs only what building needs)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-run}"

packages=(cmake make g++ libboost1.81-dev zlib1g-dev libgtest-dev)
if [ "$mode" = test ]; then
  packages+=(zbar-tools pngcheck libqrcodegencpp-dev iproute2 util-linux chromium fonts-wqy-microhei strace clang libclang-rt-14-dev
             g++-mingw-w64-x86-64-posix libz-mingw-w64-dev python3 wine64 debootstrap
             unicode-data opencc python3-icu)
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi
source scripts/packages.sh
ensurePackages "${packages[@]}"
if [ "$mode" = test ]; then
  # The other two browser engines of the page tests, without their recommends (about 570 MB):
  # WebKitGTK's MiniBrowser with its WebDriver under Xvfb, and Firefox ESR.
  ensurePackages --no-install-recommends xvfb webkit2gtk-driver firefox-esr x11-apps
fi

jobs=$(nproc)
windows=()
[ "$mode" = test ] && windows=(-DTAVELO_WINDOWS_BUILD="$PWD/build-win")
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_TESTS=$([ "$mode" = test ] && echo ON || echo OFF) \
      "${windows[@]}" >/dev/null
cmake --build build -j"$jobs"

if [ "$mode" = test ]; then
  # The Windows program and its unit tests, cross-built; the Linux build above runs the
  # integration tests against it under Wine.
  scripts/build-windows.sh test
  if [ ! -d tests/browser/node_modules ] || [ tests/browser/package-lock.json -nt tests/browser/node_modules ]; then
    npm ci --prefix tests/browser --no-audit --no-fund
  fi
fi
