#!/usr/bin/env bash
# Formatting and static analysis: every tracked C++ file must be clang-format clean, and the
# product sources must pass the checks in .clang-tidy. Needs a build directory with
# compile_commands.json (argument 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:?usage: lint.sh BUILD_DIR_WITH_COMPILE_COMMANDS}

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "lint: clang-format clean"

# The Android property reader needs the NDK's headers; it is checked by the Android build.
report=$(git ls-files 'src/*.cpp' | grep -v 'system_property_android' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 | grep -v 'warnings generated' || true)
if grep -q 'error:' <<<"$report"; then
  printf '%s\n' "$report"
  echo "lint: clang-tidy found problems"
  exit 1
fi
echo "lint: clang-tidy clean"
