#!/usr/bin/env bash
# The tool's main job, on the simulated device of this host: builds the program (Release) with the
# simulated device's profile and runs it there, once in preflight mode and once with
# --store-fixture, each on a fresh device. Prints each report line as the program printed it,
# followed by its exit status. Run as root on Debian 12.
#
#   bash scripts/run-device.sh                   # the program built for this host (glibc)
#   bash scripts/run-device.sh --device-binary   # the device build (scripts/build-device.sh) on the
#                                                # device's own loader and C library under qemu-arm
# Exits 0 when both runs passed, otherwise 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

device_binary=false
case ${1:-} in
  "") ;;
  --device-binary) device_binary=true ;;
  *)
    echo "usage: $0 [--device-binary]" >&2
    exit 2
    ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  echo "run-device: must run as root (the simulated device uses namespaces, mounts and chroot)" >&2
  exit 1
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
  echo "== exit status $status"
  [[ $status -eq 0 ]] || overall=1
done
exit $overall
