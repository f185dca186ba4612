#!/usr/bin/env bash
# The long power-cut run, beside tests/faults/faults-long.sh and scripts/fuzz.sh: every
# power-cut configuration of the test command (each vm_power_cut_* test: /data on ext4 with its
# default options and with the device's, on f2fs with the device's, and the device binary on
# Android 4.4.4's loader and C library; the ext4 ones on Debian's kernel and on Android's 3.10
# kernel, suffix _goldfish), with many more block subsets of each window between two
# flushes (all of them for windows of up to 8 blocks), fresh machine runs and another sample for
# each seed, the program's next run on every state, and the copy whose lost sync the file systems
# are known to hide (it must show no violation).
#
#   bash tests/vm/power-cut-long.sh [SUBSETS] [SEEDS] [CONFIGURATIONS]
#   (defaults 255, 3 and every configuration; CONFIGURATIONS names them as the tests do after
#   "vm_power_cut_", e.g. "f2fs device_bionic_goldfish")
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
subsets=${1:-255}
seeds=${2:-3}
wanted=${3:-}

bash "$root/scripts/test-vm.sh" -R '^vm_machine$'
# Each configuration's command and environment as CTest has them, one line each: the test's name,
# then the command as shell words. The options given below come after the test's own, and the
# last of a repeated option counts.
mapfile -t configurations < <(ctest --test-dir "$build/vm" --show-only=json-v1 | /usr/bin/python3 -c '
import json, shlex, sys
for test in json.load(sys.stdin)["tests"]:
    if test["name"].startswith("vm_power_cut_"):
        environment = next(p["value"] for p in test["properties"] if p["name"] == "ENVIRONMENT")
        print(test["name"], shlex.join(["env", *environment, *test["command"]]))')
status=0
for configuration in "${configurations[@]}"; do
  name=${configuration%% *}
  if [[ -n $wanted && " $wanted " != *" ${name#vm_power_cut_} "* ]]; then
    continue
  fi
  for seed in $(seq 1 "$seeds"); do
    echo "== ${name#vm_power_cut_}, seed $seed, $subsets subsets a window"
    eval "${configuration#* } --jobs $(nproc) --subsets $subsets --seed $seed --facts" \
      "--summary $build/vm/tests/vm/power-cut-long-${name#vm_power_cut_}-$seed.txt" || status=1
  done
done
exit $status
