#!/usr/bin/env bash
# The test command: installs what it needs, builds every configuration the project
# supports and runs the whole suite with CTest. Run as root on Debian 12 (the end-to-end
# tests build a simulated device out of Linux namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh

mkdir -p "$build"
# The simulated device is built for this boot: its profile carries this host's boot id.
/usr/bin/python3 tools/simdevice/simdevice.py profile "$build/simdevice-profile.cmake"

# configure_and_build <dir> <cmake args...>
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -C "$build/simdevice-profile.cmake" -DPREFLIGHT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build "$build/boringssl" -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_CRYPTO=boringssl
configure_and_build "$build/openssl" -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_CRYPTO=openssl

status=0
ctest --test-dir "$build/openssl" -j "$jobs" --output-on-failure >"$build/openssl-ctest.log" 2>&1 || status=1
tail -n 3 "$build/openssl-ctest.log" | sed 's/^/openssl build: /'
# The last summary printed is the one of the main build.
ctest --test-dir "$build/boringssl" -j "$jobs" --output-on-failure || status=1
exit $status
