#!/bin/bash
# Makes a release of the checked-out commit in dist/:
#   tavelo-VERSION-windows-x86_64.zip     tavelo.exe, host-guide.zh-CN.html (the host's guide as one
#                                         page with its screenshots), NOTICE.txt, licenses/, SHA256SUMS
#   tavelo-VERSION-linux-x86_64.tar.gz    tavelo (static), the same files
#   SHA256SUMS                            the sums of both archives
# and prints the sums. The programs are built from a clean copy of the commit, and every entry
# of the archives carries the commit's time, so two runs on one commit give the same bytes.
# Usage: scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensurePackages git cmake make g++ libboost1.81-dev zlib1g-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev python3 pandoc

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are left out; the release is made of commit $commit" >&2
fi
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")

work=$(mktemp -d /tmp/tavelo-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive "$commit" | tar -x -C "$work/src"
echo "building $commit (both programs and the guide; this takes a few minutes)"
"$work/src/scripts/build-release.sh" "$work/src" "$work/build" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/linux/CMakeCache.txt")

# Copyright files of the libraries linked in, as the build machine's packages give them.
licenses() {
  mkdir -p "$1/licenses"
  cp /usr/share/doc/libboost1.81-dev/copyright "$1/licenses/libboost1.81-dev.txt"
  cp /usr/share/doc/libstdc++6/copyright "$1/licenses/gcc.txt"
  if [ "$2" = windows ]; then
    cp /usr/share/doc/libz-mingw-w64/copyright "$1/licenses/zlib.txt"
    cp /usr/share/doc/mingw-w64-common/copyright "$1/licenses/mingw-w64.txt"
  else
    cp /usr/share/doc/zlib1g/copyright "$1/licenses/zlib.txt"
    cp /usr/share/doc/libc6/copyright "$1/licenses/glibc.txt"
  fi
}

# stage KIND PROGRAM: the files of one archive, with SHA256SUMS over them.
stage() {
  local dir=$work/stage-$1
  mkdir -p "$dir"
  install -m 0755 "$2" "$dir/"
  # The guide's page opens in the browser with a double-click, its screenshots inside it.
  cp "$work/build/guide/host-guide.zh-CN.html" "$dir/"
  sed "s/@VERSION@/$version/" "$work/src/packaging/NOTICE.txt" > "$dir/NOTICE.txt"
  licenses "$dir" "$1"
  chmod -R u=rwX,go=rX "$dir"
  (cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
     xargs sha256sum > SHA256SUMS)
}
stage windows "$work/build/windows/tavelo.exe"
stage linux "$work/build/linux/tavelo"

name=tavelo-$version
mkdir -p dist
rm -f "dist/$name-windows-x86_64.zip" "dist/$name-linux-x86_64.tar.gz" dist/SHA256SUMS
# The zip opens straight onto the files, as Windows shows it; the tarball keeps one folder.
python3 "$work/src/scripts/pack.py" "dist/$name-windows-x86_64.zip" "$work/stage-windows"
python3 "$work/src/scripts/pack.py" "dist/$name-linux-x86_64.tar.gz" "$work/stage-linux" "$name-linux-x86_64/"
(cd dist && sha256sum "$name-windows-x86_64.zip" "$name-linux-x86_64.tar.gz" > SHA256SUMS)

echo "release $version of $commit in dist/:"
cat dist/SHA256SUMS
echo "programs:"
grep -E ' tavelo(\.exe)?$' "$work/stage-windows/SHA256SUMS" "$work/stage-linux/SHA256SUMS" | sed 's|^.*stage-||; s|/SHA256SUMS:|: |'
