#!/usr/bin/env bash
# Installs the host packages that the 32-bit ARM build needs (scripts/test-arm.sh,
# scripts/test-vm.sh): the cross compiler, whose dependencies bring the ARM C library, libstdc++ and
# libgcc_s under /usr/arm-linux-gnueabi, qemu-arm, and clang with libc++'s headers for the header
# check. The ARM build's other libraries, GoogleTest and BoringSSL for armel, never enter the host's
# package database: scripts/build-arm-sysroot.sh fetches and builds them into the build tree. For
# that this script prepares apt's lists: armel as a foreign architecture of dpkg, which only lets apt
# list its packages, and deb-src entries (scripts/apt-lists.sh). Idempotent: apt is not touched when
# everything is there.
set -euo pipefail

arm_packages=(g++-arm-linux-gnueabi qemu-user clang-14 libc++-14-dev libc++abi-14-dev)
source "$(dirname "$0")/missing-packages.sh"
source "$(dirname "$0")/apt-lists.sh"
missing_packages "${arm_packages[@]}"
update=0
if foreign_lists_prepare armel libgtest-dev; then update=1; fi
if deb_src_prepare android-platform-external-boringssl; then update=1; fi
if ((${#missing[@]})); then
  update=1
fi
if ((update)); then
  echo "install-arm-deps: apt-get update (armel lists, deb-src entries)"
  apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "install-arm-deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
