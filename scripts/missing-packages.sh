# Sourced by the install scripts: missing_packages NAME... sets the array `missing` to the
# named Debian packages (NAME or NAME:ARCH) that dpkg does not list as installed.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}
