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
# shellcheck source=../recorded-files.sh
source "$here/../recorded-files.sh"
commit=9bfe5ea4afaa052e32ae39b4f946fc8275141b2c
# path, bytes, sha256, mode
files=(
  "sbin/adbd 211424 cca7309d58238e51be06958076b3926d11a19ccc0023c441836861fcc8c0b98c 0755"
)
notices=(
  "NOTICE.adbd 10752 330e016580880bce416954f6eb511e7ac5b7f74d6a521daf773b6553abea582c"
)

if [[ ${1:-} == --take ]]; then
  take_recorded "$here" "${2:?--take needs a git directory of Klozz/CM11RamdiskFalcon}" "$commit" "${files[@]}"
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--take REPO_GIT_DIR]" >&2
  exit 2
fi

check_recorded "$here" "${files[@]}" "${notices[@]}"
echo "check: adbd and its notice match their recorded sizes and digests"
