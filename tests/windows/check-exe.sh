#!/bin/sh
# Checks the built Windows program: PE32+ for x86-64, GUI subsystem (no console window),
# stripped, at most 3 MiB, importing only DLLs that come with Windows itself (so that nothing
# has to be copied beside it), and carrying its icon, version information and manifest.
# Usage: tests/windows/check-exe.sh path/to/tavelo.exe VERSION
set -eu
exe=$1
version=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
windres=${WINDRES:-x86_64-w64-mingw32-windres}
fail=0
bad() { echo "$exe: $*"; fail=1; }

headers=$("$objdump" -p "$exe")
echo "$headers" | grep -Eq '^Magic[[:space:]]+020b' || bad "not PE32+"
echo "$headers" | grep -Eq '^Subsystem[[:space:]]+00000002' || bad "not the GUI subsystem"
"$objdump" -f "$exe" | grep -q 'architecture: i386:x86-64' || bad "not x86-64"
"$objdump" -h "$exe" | grep -q '\.debug' && bad "carries debug sections"
"$objdump" -t "$exe" | grep -q '^\[' && bad "carries a symbol table"
size=$(stat -c %s "$exe")
[ "$size" -le $((3 * 1024 * 1024)) ] || bad "$size bytes, more than 3 MiB"

# The DLLs every Windows 10 has in its system folder (the API sets included).
system='kernel32|user32|advapi32|shell32|ole32|oleaut32|gdi32|ntdll|msvcrt|ucrtbase|ws2_32|mswsock|iphlpapi|bcrypt|crypt32|secur32|api-ms-win-[a-z0-9-]+'
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || bad "no import table found"
for dll in $dlls; do
  echo "$dll" | grep -Eqix "($system)\.dll" || bad "imports $dll, which Windows does not provide"
done

# The resources, read back from the file as a resource script.
resources=$("$windres" -i "$exe" -O rc 2>&1) || bad "resources unreadable: $resources"
has() { printf '%s\n' "$resources" | grep -Fq -- "$1" || bad "$2"; }
has 'RT_GROUP_ICON' "no icon group"
icons=$(printf '%s\n' "$resources" | grep -c 'RT_ICON \*/' || true)
[ "$icons" = 4 ] || bad "$icons icon images, not 4 (16, 32, 48 and 256 px)"
# Group entries: width and height in octal escapes (0 stands for 256), 1 plane, 32 bits a pixel.
for image in 020:16 040:32 060:48 000:256; do
  side=${image%:*}
  has "\"\\$side\\$side\\000\\000\", 1, 32," "no 32-bit icon image of ${image#*:} px"
done
commas=$(echo "$version.0" | sed 's/\./, /g')
has " FILEVERSION $commas" "file version is not $version"
has " PRODUCTVERSION $commas" "product version is not $version"
has 'VALUE "ProductName", "Tavelo"' "no product name Tavelo"
# "Tavelo 弹幕互动房间", as windres writes it back.
has 'VALUE "FileDescription", L"Tavelo \x5f39\x5e55\x4e92\x52a8\x623f\x95f4"' "no Chinese file description"
has "VALUE \"FileVersion\", \"$version\"" "no FileVersion $version"
has "VALUE \"ProductVersion\", \"$version\"" "no ProductVersion $version"
has 'VALUE "OriginalFilename", "tavelo.exe"' "no original file name tavelo.exe"
printf '%s\n' "$resources" | grep -q 'CompanyName' && bad "names a company"
has 'RT_MANIFEST' "no application manifest"
has 'level=""asInvoker""' "manifest does not run as invoker"
has '"">UTF-8</activeCodePage>' "manifest does not ask for the UTF-8 code page"
has '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' "manifest does not name Windows 10/11"

[ $fail = 0 ] && echo "$exe: PE32+ x86-64, GUI subsystem, stripped, $size bytes, version $version, icon, manifest, imports: $(echo "$dlls" | tr '\n' ' ')"
exit $fail
