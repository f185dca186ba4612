#!/bin/bash
# Checks the committed adbd and its notice against their recorded sizes and digests, or takes adbd
# again from a git directory of the repository it comes from.
#
#   device-platform/cm11-ramdisk-falcon/check.sh                # compare, change nothing
#   device-platform/cm11-ramdisk-falcon/check.sh --take REPO    # rewrite sbin/adbd from REPO
#
# REPO is a git directory (bare or not) of Klozz/CM11RamdiskFalcon holding the commit below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
commit=9bfe5ea4afaa052e32ae39b4f946fc8275141b2c
# path, bytes, sha256, mode
files=(
  "sbin/adbd 211424 cca7309d58238e51be06958076b3926d11a19ccc0023c441836861fcc8c0b98c 0755"
)
notices=(
  "NOTICE.adbd 10752 330e016580880bce416954f6eb511e7ac5b7f74d6a521daf773b6553abea582c"
)

if [[ ${1:-} == --take ]]; then
  repo=${2:?--take needs a git directory of Klozz/CM11RamdiskFalcon}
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
[[ $status -eq 0 ]] && echo "check: adbd and its notice match their recorded sizes and digests"
exit $status
