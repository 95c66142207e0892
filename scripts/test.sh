#!/bin/bash
# Sets up and builds everything, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
cd build
ctest --output-on-failure -j2 --timeout 600
