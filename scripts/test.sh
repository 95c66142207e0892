#!/bin/bash
# Sets up and builds everything, then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
status=0
# Sanitized builds (ASan+UBSan, TSan) of the unit, integration and concurrent-client tests, and
# a short run of every fuzz target from its seeds.
scripts/test-sanitizers.sh || status=1
scripts/fuzz-smoke.sh 10 || status=1
# The Windows unit tests under Wine, then the Linux program (and tavelo.exe under Wine): the
# whole suite, whose summary closes the run.
(cd build-win && ctest --output-on-failure -j2 --timeout 600) || status=1
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1
exit $status
