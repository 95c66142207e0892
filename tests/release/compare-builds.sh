#!/bin/bash
# Compares the programs and the guide's page of two release builds (scripts/build-release.sh
# output folders) and, when they differ, says where: for a program the first differing bytes, the
# sections and the build's own files (objects, generated sources, resources) that differ; for the
# page the first differing lines.
# Usage: tests/release/compare-builds.sh OUT_A OUT_B
set -uo pipefail
a=$1
b=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Names the sections that differ between two builds of one program, debug sections included
# (a hex dump reads those too, where a copy of the loaded image would leave them out).
sections() {
  local objdump=$1 x=$2 y=$3 name
  for name in $("$objdump" -h "$x" | awk '$1 ~ /^[0-9]+$/ {print $2}'); do
    "$objdump" -s -j "$name" "$x" 2>/dev/null | grep -v 'file format' > "$scratch/x"
    "$objdump" -s -j "$name" "$y" 2>/dev/null | grep -v 'file format' > "$scratch/y"
    cmp -s "$scratch/x" "$scratch/y" || echo "  section $name differs"
  done
}

status=0
for program in linux/tavelo windows/tavelo.exe; do
  x=$a/$program
  y=$b/$program
  if cmp -s "$x" "$y"; then
    echo "$program: identical, $(sha256sum < "$x" | cut -c1-64)"
    continue
  fi
  status=1
  echo "$program: the two builds differ ($(stat -c %s "$x") and $(stat -c %s "$y") bytes, $(cmp -l "$x" "$y" 2>/dev/null | wc -l) differing); first differing bytes (offset, octal values):"
  cmp -l "$x" "$y" 2>/dev/null | head -n 10 | sed 's/^/  /'
  case $program in
    *.exe) sections x86_64-w64-mingw32-objdump "$x" "$y" ;;
    *) sections objdump "$x" "$y" ;;
  esac
  dir=$(dirname "$program")
  (cd "$a/$dir/" && find . \( -name '*.o' -o -name '*.obj' -o -name '*.res' -o -name '*.cpp' -o -name '*.ico' \) | sort) |
    while read -r file; do
      cmp -s "$a/$dir/$file" "$b/$dir/$file" || echo "  $dir/${file#./} differs"
    done
done

page=guide/host-guide.zh-CN.html
if cmp -s "$a/$page" "$b/$page"; then
  echo "$page: identical, $(sha256sum < "$a/$page" | cut -c1-64)"
else
  status=1
  echo "$page: the two builds differ; first differing lines (the screenshots cut short):"
  diff "$a/$page" "$b/$page" | cut -c1-200 | head -n 20 | sed 's/^/  /'
fi
exit $status
