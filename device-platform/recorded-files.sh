#!/bin/bash
# Sourced by the platform folders' check.sh: the one comparison of committed files with their
# recorded sizes and digests, and the one way of taking them again from a git directory.
#
# Rows are "PATH BYTES SHA256 [MODE]", PATH relative to the folder given.

# take_recorded FOLDER GIT_DIR COMMIT ROW...: rewrites each file from COMMIT with its mode, through
# a new file renamed into place, so that an interrupted take never leaves half a binary.
take_recorded() {
  local folder=$1 repo=$2 commit=$3 row path mode
  shift 3
  for row in "$@"; do
    read -r path _ _ mode <<<"$row"
    mkdir -p "$folder/$(dirname "$path")"
    git --git-dir="$repo" show "$commit:$path" >"$folder/$path.new"
    chmod "${mode:-0644}" "$folder/$path.new"
    mv "$folder/$path.new" "$folder/$path"
  done
}

# check_recorded FOLDER ROW...: names every missing or differing file on standard error; returns 1
# if there was one.
check_recorded() {
  local folder=$1 status=0 row path bytes digest file actual_bytes actual_digest
  shift
  for row in "$@"; do
    read -r path bytes digest _ <<<"$row"
    file=$folder/$path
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
  return $status
}
