# shellcheck shell=bash
# Sourced by the scripts that fetch Debian packages into a build tree without installing them:
# the package lists apt needs for that. Nothing here installs, removes or changes a package.
#
#   deb_src_prepare PACKAGE   writes the machine's binary archives again as deb-src entries, into
#                             a file of our own so that nothing the system manages is edited; returns
#                             0 when `apt-get update` is needed (the file changed, or apt does not
#                             know the source package PACKAGE yet), 1 when the lists are current
#   foreign_lists_prepare ARCH PACKAGE
#                             makes ARCH a foreign architecture of dpkg (so that apt lists its
#                             packages; none of them gets installed) and returns 0 when
#                             `apt-get update` is needed for apt to know PACKAGE:ARCH, else 1

deb_src_file=/etc/apt/sources.list.d/ota-preflight-deb-src.sources

deb_src_entries() {
  awk 'BEGIN { RS = ""; ORS = "" }
    {
      n = split($0, line, "\n"); binary = 0
      for (i = 1; i <= n; i++)
        if (line[i] ~ /^Types:/) {
          m = split(line[i], type, /[ \t]+/)
          for (j = 2; j <= m; j++) if (type[j] == "deb") binary = 1
        }
      if (!binary) next
      if (printed) print "\n"
      printed = 1
      for (i = 1; i <= n; i++) {
        if (line[i] ~ /^#/) continue
        if (line[i] ~ /^Types:/) line[i] = "Types: deb-src"
        print line[i] "\n"
      }
    }' /etc/apt/sources.list.d/debian.sources
}

deb_src_prepare() {
  local wanted
  if [[ ! -r /etc/apt/sources.list.d/debian.sources ]]; then
    echo "no /etc/apt/sources.list.d/debian.sources to derive the deb-src entries from" >&2
    exit 1
  fi
  wanted=$(deb_src_entries)
  if [[ -z $wanted ]]; then
    echo "/etc/apt/sources.list.d/debian.sources lists no deb archive" >&2
    exit 1
  fi
  if [[ ! -f $deb_src_file || $(cat "$deb_src_file") != "$wanted" ]]; then
    # Written whole under a temporary name: a reader in another checkout never sees it half-written.
    printf '%s\n' "$wanted" >"$deb_src_file.tmp.$$"
    mv "$deb_src_file.tmp.$$" "$deb_src_file"
    return 0
  fi
  ! apt-cache showsrc "$1" 2>/dev/null | grep -q '^Package:'
}

foreign_lists_prepare() {
  local arch=$1 package=$2
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    return 0
  fi
  ! apt-cache show "$package:$arch" 2>/dev/null | grep -q '^Version:'
}
