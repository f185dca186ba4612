#!/usr/bin/env bash
# The program on a real 32-bit ARM kernel: builds the ARM program and its tests, and the device
# build (scripts/build-device.sh), both with the ARM machine's profile, and runs CTest's "vm" label
# (tests/vm): qemu-system-arm with the device inside, booting Debian's armhf kernel and Android's
# own 3.10 emulator kernel (device-platform/android-goldfish-3.10), the three modes, the ARM unit
# tests inside the machine and the power-cut check of the store on ext4 (both kernels) and f2fs
# (Debian's) with the program's next run on every state; the modes and the power-cut check also
# with the device binary on Android 4.4.4's loader and C library, on both kernels; and the operator's
# adb path (tools/adb/ota-preflight-adb) against Android 4.4's adbd in the machine on Android's kernel,
# through Debian's adb (tests/vm/operator_test.py). Run as root on
# Debian 12; installs what it needs (apt is not touched when everything is there; the armhf kernel
# and busybox are fetched with `apt-get download` into the build tree, never installed, and so are
# the ARM build's libraries, scripts/build-arm-sysroot.sh).
#
# Environment: BUILD_DIR (default: build), the build trees are $BUILD_DIR/vm and
# $BUILD_DIR/android-vm. Extra arguments are passed to ctest (e.g. -R power_cut).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh qemu-system-arm qemu-utils e2fsprogs f2fs-tools cpio kmod adb
bash scripts/install-arm-deps.sh
BUILD_DIR="$build" bash scripts/build-arm-sysroot.sh

mkdir -p "$build"
/usr/bin/python3 tests/vm/machine.py profile "$build/vm-profile.cmake"
BUILD_DIR="$build" DEVICE_BUILD_DIR="$build/android-vm" PREFLIGHT_PROFILE="$build/vm-profile.cmake" JOBS="$jobs" \
  bash scripts/build-device.sh
cmake -S "$root" -B "$build/vm" -C "$build/vm-profile.cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabi.cmake" -DARM_SYSROOT="$build/arm-sysroot" \
  -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_WERROR=ON -DPREFLIGHT_CRYPTO=boringssl \
  -DPREFLIGHT_VM_DEVICE_BUILD="$build/android-vm" >/dev/null
cmake --build "$build/vm" -j "$jobs"
# Half as many slots again as cores: a power-cut check spends much of its time waiting on its
# host-side tools and on machine boots, so its reserved cores idle unless another check fills them
# (on 8 cores: 583 s with 8 slots, 482 s with 12).
ctest --test-dir "$build/vm" -L '^vm$' -j "$((jobs + (jobs + 1) / 2))" --output-on-failure "$@"
