#!/bin/sh
# Checks the built Windows program: PE32+ for x86-64, GUI subsystem (no console window),
# stripped, at most 3 MiB, and importing only DLLs that come with Windows itself (so that
# nothing has to be copied beside it).
# Usage: tests/windows/check-exe.sh path/to/tavelo.exe
set -eu
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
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
[ $fail = 0 ] && echo "$exe: PE32+ x86-64, GUI subsystem, stripped, $size bytes, imports: $(echo "$dlls" | tr '\n' ' ')"
exit $fail
