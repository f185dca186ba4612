#!/usr/bin/env bash
# Builds the program for the device: armeabi-v7a, API level 19 (Android 4.4, bionic), with Debian's
# clang-14 and lld-14 against the committed API-19 bionic headers (device-platform/), stub libraries
# generated from bionic's symbol maps, and a C++ runtime and static libcrypto built from Debian's
# source packages. Run as root on Debian 12; installs what it needs. Leaves the program at
# $DEVICE_BUILD_DIR/ota-preflight and runs nothing on it.
#
# Environment: BUILD_DIR (default: build), where the runtimes and the sysroot that every device
# build tree shares are kept; DEVICE_BUILD_DIR, the program's build tree (default:
# $BUILD_DIR/android); PREFLIGHT_PROFILE, the product profile given to CMake with -C (default:
# profiles/default.cmake); JOBS (default: nproc). Extra arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
profile=${PREFLIGHT_PROFILE:-$root/profiles/default.cmake}
out=${DEVICE_BUILD_DIR:-$build/android}
platform=$root/device-platform/bionic-ndk-r25c
runtime=$build/android-runtime
sysroot=$build/android-sysroot

bash scripts/install-deps.sh clang-14 lld-14 llvm-14 python3-pyelftools qemu-user
mkdir -p "$build" "$(dirname "$out")"
# step LOG COMMAND...: COMMAND with its output in LOG (scripts/logged-step.sh).
source "$root/scripts/logged-step.sh"
step() {
  logged_step build-device "$@"
}

# Device builds that share this BUILD_DIR (one per device, tools/adb/ota-preflight-adb build) share
# its runtime and sysroot, and each run rewrites the sysroot: one at a time.
exec {lock}>"$build/.build-device.lock"
flock "$lock"

# The C++ runtime, compiler-rt's builtins, the start and end objects and libcrypto: built once
# per set of inputs, then reused from the build tree.
ANDROID_SYSROOT=$platform JOBS=$jobs bash scripts/build-device-runtime.sh "$runtime"

# The NDK's sysroot layout, assembled from the committed headers, the stubs generated from the
# committed symbol maps and the runtimes above, so that clang's driver links as it does for an
# NDK build. Rebuilt on every run: it is links and three small stubs.
rm -rf "$sysroot"
lib=$sysroot/usr/lib/arm-linux-androideabi
mkdir -p "$sysroot/usr" "$lib/19"
ln -s "$platform/usr/include" "$sysroot/usr/include"
step "$build/android-stubs.log" /usr/bin/python3 tools/android/gen_stub_libs.py --arch arm --api 19 --link \
  --out "$lib/19" "$platform"/maps/lib{c,m,dl}.map.txt
ln -s "$runtime/lib/crtbegin_dynamic.o" "$runtime/lib/crtend_android.o" "$lib/19/"
ln -s "$runtime"/lib/{libc++.a,libc++_static.a,libc++abi.a,libunwind.a} "$lib/"

# RapidJSON is header-only; the compiler gets a directory holding nothing else, because the host's
# /usr/include must never be searched for the device (glibc's headers would shadow bionic's).
mkdir -p "$build/android-include"
ln -sfn /usr/include/rapidjson "$build/android-include/rapidjson"

# The logs sit beside the build tree, whose parent may not exist yet (ota-preflight-adb's per-device trees).
mkdir -p "$(dirname "$out")"
step "$out-configure.log" cmake -S "$root" -B "$out" -C "$profile" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7a-linux-androideabi19.cmake" \
  -DANDROID_DEVICE_SYSROOT="$sysroot" -DANDROID_DEVICE_RESOURCE_DIR="$runtime/resource-dir" \
  -DANDROID_DEVICE_CXX_INCLUDE="$runtime/include/c++/v1" \
  -DCMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES="$build/android-include" \
  -DCMAKE_BUILD_TYPE=Release -DPREFLIGHT_WERROR=ON -DPREFLIGHT_CRYPTO=boringssl \
  -DBORINGSSL_INCLUDE_DIR="$runtime/include" -DBORINGSSL_CRYPTO_LIBRARY="$runtime/lib/libcrypto.a" \
  "$@"
step "$out-build.log" cmake --build "$out" -j "$jobs"
echo "build-device: $out/ota-preflight ($(stat -c %s "$out/ota-preflight") bytes)"
