#!/bin/bash
# Checks the committed kernel against its recorded size and digest, or takes it again from a git
# directory of the repository it comes from.
#
#   device-platform/android-goldfish-3.10/check.sh                # compare, change nothing
#   device-platform/android-goldfish-3.10/check.sh --take REPO    # rewrite kernel-qemu from REPO
#
# REPO is a git directory (bare or not) of MIPS/prebuilts-qemu-kernel holding the commit below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
commit=a6921b4327b6ebd6c7651bf14343317ba94db3de
source_path=arm/3.10/kernel-qemu
bytes=3029160
digest=d552cb8f06642e881577e53bf81a521d323012ed4fbd93fa36086f5dadf02900

if [[ ${1:-} == --take ]]; then
  repo=${2:?--take needs a git directory of MIPS/prebuilts-qemu-kernel}
  git --git-dir="$repo" show "$commit:$source_path" >"$here/kernel-qemu.new"
  chmod 0644 "$here/kernel-qemu.new"
  mv "$here/kernel-qemu.new" "$here/kernel-qemu"
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--take REPO_GIT_DIR]" >&2
  exit 2
fi

file=$here/kernel-qemu
if [[ ! -f $file ]]; then
  echo "check: kernel-qemu: missing" >&2
  exit 1
fi
actual_bytes=$(stat -c %s "$file")
actual_digest=$(sha256sum "$file" | cut -d' ' -f1)
if [[ $actual_bytes != "$bytes" || $actual_digest != "$digest" ]]; then
  echo "check: kernel-qemu: $actual_bytes bytes, sha256 $actual_digest; expected $bytes bytes, sha256 $digest" >&2
  exit 1
fi
echo "check: the kernel matches its recorded size and digest"
