#!/usr/bin/env bash
# Installs the cross compiler and the armel libraries that the 32-bit ARM build needs
# (scripts/test-arm.sh, scripts/test-vm.sh). Idempotent: apt is not touched when everything
# is there.
set -euo pipefail

# android-libboringssl-dev cannot be installed for two architectures at once; the host's copy
# provides the headers (the same for every architecture) and the armel runtime package the
# library (cmake/Crypto.cmake links it by its versioned name).
arm_packages=(
  g++-arm-linux-gnueabi qemu-user clang-14 libc++-14-dev libc++abi-14-dev
  libc6:armel android-libboringssl:armel libgtest-dev:armel
)
source "$(dirname "$0")/missing-packages.sh"
missing_packages "${arm_packages[@]}"
if ((${#missing[@]})); then
  echo "install-arm-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    dpkg --add-architecture armel
  fi
  apt-get update -qq
  # libc6 is "Multi-Arch: same": the armel copy must be exactly the host's version, and apt
  # does not find that by itself when a newer one is on offer. Take the host's version when the
  # archive has it for armel; otherwise move both to the newest armel one.
  host_arch=$(dpkg --print-architecture)
  host_libc=$(dpkg-query -W -f='${Version}' "libc6:$host_arch")
  armel_libcs=$(apt-cache madison libc6:armel | cut -d'|' -f2 | tr -d ' ')
  libc_pins=("libc6:armel=$host_libc")
  if ! grep -qxF "$host_libc" <<<"$armel_libcs"; then
    newest=$(head -n1 <<<"$armel_libcs")
    libc_pins=("libc6:armel=$newest" "libc6:$host_arch=$newest")
  fi
  others=()
  for p in "${missing[@]}"; do
    [[ $p == libc6:armel ]] || others+=("$p")
  done
  apt-get install -y -qq --no-install-recommends "${libc_pins[@]}" "${others[@]}" >/dev/null
fi

