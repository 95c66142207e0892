# Sourced by the scripts that need Debian packages.
# ensurePackages [APT-OPTION...] PACKAGE...: installs with apt-get those of the named packages that
# are missing; leading arguments that begin with "-" (such as --no-install-recommends) go to apt-get.
ensurePackages() {
  local options=() missing=() p
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
  done
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    # A fresh machine's daily upgrade (or another install) may hold dpkg's lock: wait for it.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      "${options[@]}" "${missing[@]}"
  fi
}
