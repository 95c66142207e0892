#!/bin/bash
# Sets up and builds the program, then starts a room. Arguments go to the program
# (for example -test, which prints the console address instead of opening a browser).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
exec build/tavelo "$@"
