#!/bin/bash
# Builds the release programs and the guide's page twice, from two copies of the source tree in
# folders of different names, one after the other, and checks that both builds give the same
# bytes. When they do not, it says which program, which sections and which object files differ,
# and where (tests/release/compare-builds.sh). Then checks that the page stands alone, and that
# the archives pack to the same bytes.
# Usage: tests/release/reproducible.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/tavelo-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}

# The tracked and new files of the working tree, as they are now (build folders left out).
copyTree() {
  mkdir -p "$1"
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do [ -e "$repo/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$repo" --null -T - -cf - | tar -C "$1" -xf -
}

a=$work/a
b=$work/second-build-in-a-longer-folder
for dir in "$a" "$b"; do
  copyTree "$dir/src"
  start=$(date +%s)
  "$dir/src/scripts/build-release.sh" "$dir/src" "$dir/out" >/dev/null
  echo "built in $dir in $(($(date +%s) - start)) s"
done

status=0
"$repo/tests/release/compare-builds.sh" "$a/out" "$b/out" || status=1

# The guide's page is all the host gets of the guide: every screenshot inside, nothing loaded,
# the version named, every link inside the page leading somewhere.
"$repo/tests/release/standalone-page.py" "$a/out/guide/host-guide.zh-CN.html" \
  "$repo/docs/host-guide.zh-CN.md" "$repo/CMakeLists.txt" || status=1

# The archives: the same files, copied at other times and with other permissions, must pack to
# the same bytes.
for dir in "$a" "$b"; do
  mkdir -p "$dir/pack/licenses"
  cp "$dir/out/windows/tavelo.exe" "$dir/out/guide/host-guide.zh-CN.html" "$dir/pack/"
  cp "$repo/packaging/NOTICE.txt" "$dir/pack/licenses/"
  chmod 0755 "$dir/pack/tavelo.exe"
done
chmod 0600 "$b/pack/host-guide.zh-CN.html"
touch -d '2001-02-03 04:05:06' "$b"/pack/licenses/NOTICE.txt
for kind in zip tar.gz; do
  for dir in "$a" "$b"; do
    python3 "$repo/scripts/pack.py" "$dir/release.$kind" "$dir/pack" "tavelo/"
  done
  if cmp -s "$a/release.$kind" "$b/release.$kind"; then
    echo "$kind archive: identical"
  else
    status=1
    echo "$kind archive: the two differ; first differing bytes:"
    { cmp -l "$a/release.$kind" "$b/release.$kind" || true; } | head -n 10 | sed 's/^/  /'
  fi
done
exit $status
