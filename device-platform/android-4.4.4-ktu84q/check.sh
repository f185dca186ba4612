#!/bin/bash
# Checks the committed loader and C library, and their notices, against their recorded sizes and
# digests, or takes the four binaries again from a git directory of the repository they come from.
#
#   device-platform/android-4.4.4-ktu84q/check.sh                # compare, change nothing
#   device-platform/android-4.4.4-ktu84q/check.sh --take REPO    # rewrite the four files from REPO
#
# REPO is a git directory (bare or not) of ArrayMy/CyanogenMod_11_kylepro holding the commit below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
commit=594b088c4143f4b59dcc6d608c2030a965bd3ace
# path, bytes, sha256, mode
files=(
  "system/bin/linker 67768 1ff4f0baef42a0c2857c01130c1bec4afbf32d33fb75b088a1dd8f27c9fa2a9e 0755"
  "system/lib/libc.so 310656 f9b97b38f3b257bbc0c585bbaa45194f0298bc596ba7eec9e9cd53489684f2ae 0644"
  "system/lib/libm.so 103700 33d3735631e385b1829a60748a0e639719fc8565e1cc43715bb009a170b95c54 0644"
  "system/lib/libdl.so 9296 609b232751e41dcc9c6ba90895fa9db9e2c24dd10d0d30e4836aa2e5c4a95f5c 0644"
)
# The licence notices, from AOSP's bionic at android-4.4.4_r2 (PROVENANCE.md): checked the same way,
# never taken from REPO, which has none.
notices=(
  "NOTICE.libc 232884 ca5b0ccbc98bcc4a4f97ec73dd6ffeeda27de5ca7e49ad81dfc04729ec5dc53a"
  "NOTICE.libm 44321 04d431d8c33eb0fa98bbb0bf04bce47e6ba14f165db44aa05243dd1c05000dbf"
  "NOTICE.libdl 2029 a3679db44f9415fedb394a494e89b71910f859cbd74aa2830fb6cf8cb9d7a37a"
  "NOTICE.linker 7568 b1eed35bc14858ac9605c93b235a54b8638b95ba0bd6e339d0f3103b527c9649"
)

if [[ ${1:-} == --take ]]; then
  repo=${2:?--take needs a git directory of ArrayMy/CyanogenMod_11_kylepro}
  for row in "${files[@]}"; do
    read -r path _ _ mode <<<"$row"
    mkdir -p "$here/$(dirname "$path")"
    git --git-dir="$repo" show "$commit:$path" >"$here/$path.new"
    chmod "$mode" "$here/$path.new"
    mv "$here/$path.new" "$here/$path"
  done
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--take REPO_GIT_DIR]" >&2
  exit 2
fi

status=0
for row in "${files[@]}" "${notices[@]}"; do
  read -r path bytes digest _ <<<"$row"
  file=$here/$path
  if [[ ! -f $file ]]; then
    echo "check: $path: missing" >&2
    status=1
    continue
  fi
  actual_bytes=$(stat -c %s "$file")
  actual_digest=$(sha256sum "$file" | cut -d' ' -f1)
  if [[ $actual_bytes != "$bytes" || $actual_digest != "$digest" ]]; then
    echo "check: $path: $actual_bytes bytes, sha256 $actual_digest; expected $bytes bytes, sha256 $digest" >&2
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "check: the loader, the three libraries and their notices match their recorded sizes and digests"
exit $status
