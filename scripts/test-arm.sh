#!/usr/bin/env bash
# Builds the program and its tests for 32-bit ARM Linux (the device's CPU family) with Debian's
# cross compiler and runs that build's unit tests and end-to-end tests (the ARM program on the
# simulated device) through qemu-arm. Run as root on Debian 12. Installs the host packages it needs
# (apt is not touched when everything is there); the ARM build's own libraries go into
# $BUILD_DIR/arm-sysroot (scripts/build-arm-sysroot.sh), never into the host's package database.
#
# Environment: BUILD_DIR (default: build), the build tree is $BUILD_DIR/arm. Extra arguments
# are passed to ctest (e.g. -L unit).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh
bash scripts/install-arm-deps.sh
BUILD_DIR="$build" bash scripts/build-arm-sysroot.sh

mkdir -p "$build"
# The same simulated-device profile as the host builds: the boot id and MAC are facts of this
# host, whatever the program's CPU.
/usr/bin/python3 tools/simdevice/simdevice.py profile "$build/simdevice-profile.cmake"

cmake -S "$root" -B "$build/arm" -C "$build/simdevice-profile.cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabi.cmake" -DARM_SYSROOT="$build/arm-sysroot" \
  -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_WERROR=ON -DPREFLIGHT_CRYPTO=boringssl >/dev/null
cmake --build "$build/arm" -j "$jobs"

# Every product source also compiles for ARMv7-A with clang 14 and glibc's GNU extensions switched
# off, against libstdc++ and against libc++: each library pulls in other headers behind the ones
# named, so a file that relies on such a side effect instead of including what it uses fails here.
# (The device build itself, against bionic, is scripts/build-device.sh.)
status=0
android_flags=(--target=arm-linux-gnueabi -march=armv7-a -std=c++17 -U_GNU_SOURCE -D_XOPEN_SOURCE=700
  -Wall -Wextra -Werror -fsyntax-only -I "$root/src" -I "$build/arm/generated" -isystem "$build/arm-sysroot/boringssl/include")
for stdlib in libstdc++ libc++; do
  echo "test-arm: compiling the product sources for ARMv7-A without GNU extensions against $stdlib"
  find src -name '*.cpp' ! -name system_property_android.cpp -print0 |
    xargs -0 -n 4 -P "$jobs" clang++-14 "${android_flags[@]}" -stdlib="$stdlib" || status=1
done

# The unit and end-to-end tests of the ARM program. The other labels stay with the host builds:
# the sandbox's and the configuration's own tests do not depend on the program's CPU, and the
# fault drivers inject failures with strace, which under emulation would hit qemu's system calls
# mixed with qemu's own. A test that hangs under emulation fails after the timeout instead of
# stalling the run.
ctest --test-dir "$build/arm" -j "$jobs" -L '^(unit|e2e)$' --timeout 300 --output-on-failure "$@" || status=1
exit $status
