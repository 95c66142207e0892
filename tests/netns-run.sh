#!/bin/sh
# Runs a command inside a network namespace of its own that holds loopback and one veth pair
# with a private address (192.168.77.1/24), so the program finds a LAN address and hands out an
# invite. The namespace goes away with the command. Traffic stays inside it.
# Usage: tests/netns-run.sh COMMAND [ARGS...]
# This is the one place that set-up lives: the C++ tests (tests/lan_room.hpp) run this script
# with sleep as the command to hold their PC's namespace, and move tv1 out when they want a
# second namespace on the pair; the browser tests and the benchmark run under it.
set -eu
if [ "${TAVELO_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
exec unshare --net -- env TAVELO_IN_NETNS=1 sh -c '
  set -e
  ip link set lo up
  ip link add tv0 type veth peer name tv1
  ip addr add 192.168.77.1/24 dev tv0
  ip link set tv0 up
  ip link set tv1 up
  exec "$@"' sh "$@"
