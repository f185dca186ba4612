#!/bin/bash
# Checks the committed kernel and its licence text against their recorded sizes and digests, or
# takes the kernel again from a git directory of the repository it comes from.
#
#   device-platform/android-goldfish-3.10/check.sh                # compare, change nothing
#   device-platform/android-goldfish-3.10/check.sh --take REPO    # rewrite kernel-qemu from REPO
#
# REPO is a git directory (bare or not) of MIPS/prebuilts-qemu-kernel holding the commit below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../recorded-files.sh
source "$here/../recorded-files.sh"
commit=a6921b4327b6ebd6c7651bf14343317ba94db3de
source_path=arm/3.10/kernel-qemu
bytes=3029160
digest=d552cb8f06642e881577e53bf81a521d323012ed4fbd93fa36086f5dadf02900
# COPYING: Debian's GPL-2 text (PROVENANCE.md), never taken from REPO.
copying_bytes=18092
copying_digest=8177f97513213526df2cf6184d8ff986c675afb514d4e68a404010521b880643

if [[ ${1:-} == --take ]]; then
  repo=${2:?--take needs a git directory of MIPS/prebuilts-qemu-kernel}
  git --git-dir="$repo" show "$commit:$source_path" >"$here/kernel-qemu.new"
  chmod 0644 "$here/kernel-qemu.new"
  mv "$here/kernel-qemu.new" "$here/kernel-qemu"
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--take REPO_GIT_DIR]" >&2
  exit 2
fi

check_recorded "$here" "kernel-qemu $bytes $digest" "COPYING $copying_bytes $copying_digest"
echo "check: the kernel and COPYING match their recorded sizes and digests"
