#!/usr/bin/env bash
# The tool's main job, on the simulated device of this host: builds the program (Release) with the
# simulated device's profile and runs it there, once in preflight mode and once with
# --store-fixture, each on a fresh device. Prints each report line as the program printed it,
# followed by its exit status. Run as root on Debian 12.
#
#   bash scripts/run-device.sh                   # the program built for this host (glibc)
#   bash scripts/run-device.sh --device-binary   # the device build (scripts/build-device.sh) on the
#                                                # device's own loader and C library under qemu-arm
#   bash scripts/run-device.sh --adb             # as an operator: Android 4.4's adbd in the ARM
#                                                # machine (tests/vm/adb_machine.py), reached with
#                                                # Debian's adb through the operator's tool
# Exits 0 when both runs passed, otherwise 1. With --adb: boots the machine on Android's 3.10 kernel
# without the private parent and runs the tool's profile, build, prepare and run --store-fixture
# against it, printing what each printed, and exits with the run's exit status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

device_binary=false
adb=false
case ${1:-} in
  "") ;;
  --device-binary) device_binary=true ;;
  --adb) adb=true ;;
  *)
    echo "usage: $0 [--device-binary | --adb]" >&2
    exit 2
    ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  echo "run-device: must run as root (the simulated device uses namespaces, mounts and chroot)" >&2
  exit 1
fi

if $adb; then
  # Every Android binary runs inside qemu-system-arm; the host runs only Debian's adb client, whose
  # state (keys, server, logs) stays under the work directory.
  bash scripts/install-deps.sh qemu-system-arm e2fsprogs cpio kmod adb
  build=$root/build
  /usr/bin/python3 tests/vm/machine.py prepare "$build/vm-machine" >/dev/null
  # The device runtime and the operator's builds share $build, as the test command's device build
  # does; the first run builds the runtime (minutes), later ones only the program.
  PYTHONPATH=$root/tools/simdevice:$root/tools/android PYTHONDONTWRITEBYTECODE=1 \
    exec /usr/bin/python3 tests/vm/operator_cycle.py "$build/vm-machine" "$build/adb-operator" "$build"
fi

bash scripts/install-deps.sh

build=$root/build/device
mkdir -p "$build"
# The profile carries this boot's id: rewritten on every run, so a reboot needs no manual step.
/usr/bin/python3 tools/simdevice/simdevice.py profile "$build/simdevice-profile.cmake"
if $device_binary; then
  # The device build's own tree (build/android), as the test command builds it; up to date, it
  # only relinks what the profile changed.
  BUILD_DIR=$root/build PREFLIGHT_PROFILE=$build/simdevice-profile.cmake bash scripts/build-device.sh >&2
  program=$root/build/android/ota-preflight
  simdevice_options=(--android)
else
  cmake -S "$root" -B "$build" -C "$build/simdevice-profile.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target ota-preflight -j "$(nproc)" >/dev/null
  program=$build/ota-preflight
  simdevice_options=()
fi

overall=0
for args in "" "--store-fixture"; do
  echo "== ota-preflight ${args:-(preflight mode)}"
  status=0
  # shellcheck disable=SC2086 # an empty $args must vanish, not become an empty argument
  /usr/bin/python3 tools/simdevice/simdevice.py run "${simdevice_options[@]}" "$program" $args || status=$?
  # 125: no simulated device can be made here (its one line says why); the second run would say
  # the same again.
  [[ $status -ne 125 ]] || exit 1
  echo "== exit status $status"
  [[ $status -eq 0 ]] || overall=1
done
exit $overall
