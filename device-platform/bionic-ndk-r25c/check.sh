#!/bin/bash
# Checks the committed sysroot against the sizes and digests PROVENANCE.md records for it, without a
# bionic checkout: every kept file of its table and NOTICE, each with its recorded size and
# SHA-256, and no other file in the folder. (regenerate.sh --check BIONIC compares the same files
# with bionic itself, and that needs a checkout.)
#
#   device-platform/bionic-ndk-r25c/check.sh    # compare, change nothing
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $# -ne 0 ]]; then
  echo "usage: $0" >&2
  exit 2
fi
cd "$here"

# What regenerate.sh wrote below its marker: "path bytes sha256", one a line.
# shellcheck disable=SC2016  # backquotes of Markdown, not of the shell
recorded=$(awk '$0 == "<!-- regenerate.sh writes everything below this line -->" { below = 1; next } below' PROVENANCE.md |
  sed -nE -e 's/^\| `([^`]+)` \| .* \| ([0-9]+) \| ([0-9a-f]{64}) \|$/\1 \2 \3/p' \
    -e 's/^`(NOTICE)`, written by regenerate.sh: ([0-9]+) bytes, SHA-256 ([0-9a-f]{64})$/\1 \2 \3/p')
if ! grep -q '^NOTICE ' <<<"$recorded" || [[ $(grep -vc '^NOTICE ' <<<"$recorded") -eq 0 ]]; then
  echo "check: PROVENANCE.md records no kept files or no NOTICE below regenerate.sh's marker" >&2
  exit 1
fi

# What the folder holds besides its own scripts and provenance, in the same form. A file beside
# the kept ones fails too: the compiler would find a header left behind as if it were kept.
mapfile -d '' files < <(find . ! -type d ! -path ./PROVENANCE.md ! -path ./regenerate.sh ! -path ./check.sh -printf '%P\0')
found=
if ((${#files[@]})); then
  found=$(LC_ALL=C join <(stat -c '%n %s' "${files[@]}" | LC_ALL=C sort) \
    <(sha256sum "${files[@]}" | awk '{ print $2, $1 }' | LC_ALL=C sort))
fi
if ! differences=$(diff <(LC_ALL=C sort <<<"$recorded") <(printf '%s\n' "$found")); then
  echo "check: the folder differs from what PROVENANCE.md records (< recorded, > found; path, bytes, sha256):" >&2
  grep '^[<>]' <<<"$differences" >&2
  exit 1
fi
echo "check: the $(grep -vc '^NOTICE ' <<<"$recorded") kept files and NOTICE match their recorded sizes and digests"
