#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each of them, all at once, for
# SECONDS (default 30, the CI smoke run) on a fresh copy of its checked-in seed corpus in the
# build directory; the checked-in corpus never grows. Prints one line per target and a final
# "N passed, N failed" line; exit status 1 when a target found a crash, a leak or a broken
# invariant (the input is kept as crash-* next to that target's log).
#
#   bash scripts/fuzz.sh          # CI smoke run, 30 s per target
#   bash scripts/fuzz.sh 600      # longer run, 10 minutes per target
#
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz). Re-running one input:
#   build/fuzz/fuzz/<target> build/fuzz/run/<target>/crash-...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=(record_parser_fuzz system_bin_path_fuzz build_prop_fuzz json_writer_fuzz)

bash scripts/install-deps.sh clang libclang-rt-14-dev

# Only the fuzz targets are built: they compile the code under test themselves, with coverage
# feedback and the sanitizers.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DOTA_BUILD_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPREFLIGHT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target ota_fuzzers >/dev/null

pids=()
for target in "${targets[@]}"; do
  run="$build/run/$target"
  rm -rf "$run"
  mkdir -p "$run"
  cp -R "fuzz/corpus/$target" "$run/corpus"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  run="$build/run/$target"
  status=0
  wait "${pids[$i]}" || status=$?
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  if ((status == 0)); then
    passed=$((passed + 1))
    echo "ok   $target: ${units:-?} inputs in ${seconds} s"
  else
    failed=$((failed + 1))
    artifact=$(ls "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* 2>/dev/null | head -n 1 || true)
    echo "FAIL $target: exit status $status, input ${artifact:-(none saved)}, log $run/log"
    grep -E 'invariant broken|ERROR: |runtime error|SUMMARY' "$run/log" | head -n 5 | sed 's/^/     /' || true
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
