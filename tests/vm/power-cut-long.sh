#!/usr/bin/env bash
# The long power-cut run, beside tests/faults/faults-long.sh and scripts/fuzz.sh: the same
# machine runs as the test command's, under the three configurations of /data (ext4 with its
# default options and with the device's, f2fs with the device's), with many more block subsets of
# each window between two flushes (all of them for windows of up to 8 blocks), fresh machine runs
# and another sample for each seed, the program's next run on every state, and the copy whose
# lost sync the file systems are known to hide (it must show no violation).
#
#   bash tests/vm/power-cut-long.sh [SUBSETS] [SEEDS] [CONFIGURATIONS]
#   (defaults 255, 3 and "default device f2fs")
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
subsets=${1:-255}
seeds=${2:-3}
mounts=${3:-default device f2fs}

bash "$root/scripts/test-vm.sh" -R '^vm_machine$'
# Every configuration's test carries the same environment.
environment=$(ctest --test-dir "$build/vm" -R '^vm_power_cut_default$' --show-only=json-v1 |
  /usr/bin/python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"][0]
print(" ".join(next(p["value"] for p in t["properties"] if p["name"]=="ENVIRONMENT")))')
status=0
for mount in $mounts; do
  for seed in $(seq 1 "$seeds"); do
    echo "== /data with the $mount options, seed $seed, $subsets subsets a window"
    # shellcheck disable=SC2086  # the environment is a list of NAME=value words
    env $environment /usr/bin/python3 "$root/tests/vm/power_cut.py" --mount "$mount" --jobs "$(nproc)" \
      --interposer "$build/vm/tests/vm/libvm_sync_marker.so" --probe "$build/vm/tests/vm/vm_recovery_probe" \
      --subsets "$subsets" --seed "$seed" --facts \
      --summary "$build/vm/tests/vm/power-cut-long-$mount-$seed.txt" || status=1
  done
done
exit $status
