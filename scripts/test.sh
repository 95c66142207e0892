#!/bin/bash
# Sets up and builds everything, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The Linux program (and tavelo.exe under Wine), then the Windows unit tests under Wine.
status=0
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1
(cd build-win && ctest --output-on-failure -j2 --timeout 600) || status=1
exit $status
