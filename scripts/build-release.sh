#!/bin/bash
# Builds the two programs of a release from a source tree, in the configuration the test suite
# tests and without the tests: OUT/linux/tavelo (static) and OUT/windows/tavelo.exe; and the
# host's guide as one page for the browser, its screenshots inside it: OUT/guide/host-guide.zh-CN.html.
# scripts/release.sh packs them; the release test builds twice and compares.
# Usage: scripts/build-release.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
source "$src/scripts/packages.sh"
ensurePackages pandoc
# The commit's time stands for "now" in every tool that would otherwise read the clock.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_TESTS=OFF)
cmake -S "$src" -B "$out/linux" "${common[@]}" >/dev/null
cmake -S "$src" -B "$out/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" "${common[@]}" >/dev/null
cmake --build "$out/linux" --target tavelo -j"$(nproc)" >/dev/null
cmake --build "$out/windows" --target tavelo -j"$(nproc)" >/dev/null

# The guide: a page that a double-click opens in any browser and that needs nothing else, no
# file beside it and nothing from the internet (--self-contained puts the screenshots in as
# data: addresses), in the system's own fonts. The source's line breaks between Chinese
# characters are dropped rather than shown as spaces, and a long source line does not give the
# tables fixed column widths (--columns). Pandoc writes no date or path into the page; it reads
# its arguments in the locale's encoding, so the locale is set to one that has the Chinese.
style='<style>
body { max-width: 48em; }
a, a:visited { color: #0b57b0; }
th, td { vertical-align: top; text-align: left; border-bottom: 1px solid #d0d0d0; }
th { background: #f0f0f0; }
figure { margin: 1.5em 0; }
figure img { border: 1px solid #c8c8c8; }
figcaption { color: #505050; font-size: 90%; }
</style>'
# The page names the program's version under its title, so a host can tell which program it
# describes: the version of project() in the root CMakeLists.txt, as the programs carry it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/linux/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $out/linux/CMakeCache.txt" >&2; exit 1; }
mkdir -p "$out/guide"
LC_ALL=C.UTF-8 pandoc "$src/docs/host-guide.zh-CN.md" --resource-path="$src/docs" \
  --from=markdown+east_asian_line_breaks --to=html5 --standalone --self-contained \
  --fail-if-warnings --shift-heading-level-by=-1 --toc --toc-depth=2 --columns=1000 \
  -V lang=zh-CN -M toc-title=目录 -M "subtitle=适用于 Tavelo $version" -V fontsize=18px \
  -V 'mainfont=system-ui, "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif' \
  -V "header-includes=$style" -o "$out/guide/host-guide.zh-CN.html"

echo "$out/linux/tavelo"
echo "$out/windows/tavelo.exe"
echo "$out/guide/host-guide.zh-CN.html"
