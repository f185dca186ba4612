#!/usr/bin/env bash
# The long fault run, beyond what the test command runs: the program and the recovery probe built
# with AddressSanitizer and UndefinedBehaviorSanitizer for this boot's simulated device, then the
# three fault drivers, the fault-injection one with every plausible errno for every call
# (--full) instead of the primary errno and EINTR. A sanitizer report would show on the
# program's standard error, which every case requires to be empty. Run as root.
#
#   bash scripts/faults-long.sh            (build in build/faults-long)
#   BUILD_DIR=/tmp/x bash scripts/faults-long.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/faults-long}
jobs=$(nproc)
mkdir -p "$build"

/usr/bin/python3 "$root/tools/simdevice/simdevice.py" profile "$build/simdevice-profile.cmake"
cmake -S "$root" -B "$build" -C "$build/simdevice-profile.cmake" -DCMAKE_BUILD_TYPE=Debug \
  -DPREFLIGHT_WERROR=ON -DPREFLIGHT_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs" --target ota-preflight recovery_probe

# The drivers check the build's product settings against this boot's device.
eval "$(PYTHONPATH="$root/tools/simdevice" /usr/bin/python3 -c '
import shlex, simdevice
for name, value in simdevice.profile_values().items():
    print(f"export {name}={shlex.quote(value)}")')"
export PYTHONPATH="$root/tools/simdevice:$root/tests/support" PYTHONDONTWRITEBYTECODE=1

cd "$root/tests/faults"
status=0
/usr/bin/python3 fault_injection.py --full --binary "$build/ota-preflight" --jobs "$jobs" \
  --summary "$build/faults/fault_injection-full-summary.txt" || status=1
/usr/bin/python3 crash_points.py --binary "$build/ota-preflight" --probe "$build/tests/faults/recovery_probe" \
  --jobs "$jobs" --summary "$build/faults/crash_points-summary.txt" || status=1
/usr/bin/python3 durability_order.py --binary "$build/ota-preflight" \
  --summary "$build/faults/durability_order-summary.txt" || status=1
exit $status
