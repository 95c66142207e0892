#!/bin/bash
# Inside the fresh Debian 12 that tests/fresh/run.sh makes, as its root user in the repository's
# root: the README's run command, then Chromium's audience table set up from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
log=/var/log/fresh
mkdir -p "$log"
elapsed() { local s=$(($(date +%s) - FRESH_T0)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
fail() {
  echo "FAIL: $1"
  [ -z "${2:-}" ] || tail -n 30 "$2"
  exit 1
}

program=
trap '[ -z "$program" ] || kill "$program" 2>/dev/null || true' EXIT

# The run command installs, builds and starts a room whose console address is the program's
# first line.
bash scripts/run.sh -test >"$log/run.out" 2>"$log/run.err" &
program=$!
url=
while [ -z "$url" ] && kill -0 "$program" 2>/dev/null; do
  sleep 1
  url=$(grep -m1 '^http' "$log/run.out" || true)
done
[ -n "$url" ] || { cat "$log/run.out" >>"$log/run.err"; fail "scripts/run.sh -test ended without a console address" "$log/run.err"; }
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)(/host/[^/]+/)$ ]] || fail "not a console address: $url"
port=${BASH_REMATCH[1]}
echo "fresh: run command printed $url at $(elapsed)"
# Nothing beyond bash fetches it: a stock system may have neither curl nor python.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "${BASH_REMATCH[2]}" "$port" >&3
answer=$(timeout 10 cat <&3 | tr -d '\r' || true)
exec 3>&-
[ "$(head -n1 <<<"$answer")" = "HTTP/1.1 200 OK" ] || fail "the console answered: $(head -n1 <<<"$answer")"
grep -qi '<html' <<<"$answer" || fail "the console's answer is not a page"
kill -0 "$program" 2>/dev/null || fail "the program ended after printing its address"
kill "$program"
wait "$program" || true
program=

# Chromium's audience table, set up as scripts/setup.sh's test mode does: the same Debian
# packages (checked against its list so the two stay one), then the test libraries with npm.
packages=(chromium fonts-wqy-microhei iproute2 util-linux nodejs npm)
listed=" $(tr '\n' ' ' <scripts/setup.sh | grep -oE 'packages\+?=\([^)]*\)' | tr '()' '  ') "
for p in "${packages[@]}"; do
  [[ $listed == *" $p "* ]] || fail "scripts/setup.sh no longer installs $p"
done
source scripts/packages.sh
ensurePackages "${packages[@]}" >"$log/apt.out" 2>&1 || fail "installing ${packages[*]}" "$log/apt.out"
node=$(node --version)
echo "fresh: browser packages installed at $(elapsed); node $node"
[[ $node == v18.* ]] || fail "node is $node, not Debian 12's Node 18"
npm ci --prefix tests/browser --no-audit --no-fund >"$log/npm.out" 2>&1 || fail "npm ci" "$log/npm.out"
echo "fresh: npm ci done at $(elapsed)"
ENGINES=chromium TAVELO_BIN=$PWD/build/tavelo tests/netns-run.sh node --test tests/browser/audience.test.mjs ||
  fail "Chromium's audience table"
echo "fresh: Chromium's audience table passed at $(elapsed)"
