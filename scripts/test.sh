#!/usr/bin/env bash
# The test command: installs what it needs, builds every configuration the project supports and
# runs the whole suite. Run as root on Debian 12 (the end-to-end tests build a simulated device
# out of Linux namespaces).
#
# Stages, each with its own build tree under $BUILD_DIR (default: build):
#   boringssl  the default build (Debug, warnings as errors): formatting and clang-tidy, then every
#              test label: unit, config, simdevice, e2e, faults (strace), valgrind
#   openssl    the same sources with OpenSSL's libcrypto: unit and config tests
#   asan       AddressSanitizer + UndefinedBehaviorSanitizer: unit and end-to-end tests
#   arm        the 32-bit ARM build under qemu-arm: unit and end-to-end tests (scripts/test-arm.sh)
#   device     the device build (armeabi-v7a, API 19, bionic; scripts/build-device.sh) and its checks:
#              the stub and header tools, the program against what Android 4.4's loader accepts, and
#              the program on Android 4.4's own loader and C library under qemu-arm in the simulated
#              device's Android mode: the end-to-end suite and the fault and crash drivers
#   vm         the ARM build on Debian's armhf kernel and on Android's 3.10 emulator kernel under
#              qemu-system-arm: the three modes, the unit tests inside the machine, the power-cut
#              check of the store on ext4 (both kernels) and f2fs (Debian's) with the program's next
#              run on every state; the device build's modes and power-cut check on Android 4.4.4's
#              loader and C library, on both kernels (scripts/test-vm.sh)
#   fuzz       each libFuzzer target for 30 s on a copy of its seed corpus (scripts/fuzz.sh), beside the
#              vm stage
# Each stage's tests may skip only what tests/expected-skips/<stage>.txt lists
# (tests/support/skip_report.py): the summary lists every skip with its reason, an expected skip
# that did not happen is named, and a skip not on the list fails the run. Each stage's wall time
# is printed as it ends and again at the end. The last line counts every test of every stage:
# "N passed, N failed, N skipped" (a CTest test that skipped as a whole is not counted as passed;
# a skip inside a test that ran counts as a skip; an unexpected skip also counts as a failure).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=${BUILD_DIR:-$root/build}
started=$SECONDS

set -e
# Every stage's packages at once, before anything runs in the background: the stages' own calls
# then find nothing missing and never take apt's lock while the runtime build below holds it.
bash scripts/install-deps.sh valgrind clang-format clang-tidy clang-14 lld-14 llvm-14 python3-pyelftools \
  qemu-user ninja-build xz-utils clang libclang-rt-14-dev qemu-system-arm qemu-utils e2fsprogs f2fs-tools \
  cpio kmod
bash scripts/install-arm-deps.sh
mkdir -p "$build"
# The simulated device is built for this boot: its profile carries this host's boot id.
/usr/bin/python3 tools/simdevice/simdevice.py profile "$build/simdevice-profile.cmake"
set +e

# The device build's C++ runtime and libcrypto are minutes of compiling that only the device and
# vm stages use (scripts/build-device-runtime.sh; both stages then find it up to date). It runs
# beside the host stages, at a lower priority, on the cores their test runs leave idle.
nice -n 5 env BUILD_DIR="$build" JOBS="$jobs" bash scripts/build-device-runtime.sh "$build/android-runtime" \
  >"$build/device-runtime.log" 2>&1 &
runtime_pid=$!

passed=0
failed=0
skipped=0
problems=()
stage_times=()
stage_began=$started

# stage_done <stage>: its wall time, since the end of the previous stage.
stage_done() {
  local took=$((SECONDS - stage_began))
  stage_times+=("$1 $took s")
  echo "== $1: $took s"
  stage_began=$SECONDS
}

# ctest_report <stage>: the arguments that make CTest write the stage's JUnit report, with every
# passing test's whole output, for skips <stage>.
ctest_report() {
  rm -f "$build/$1-junit.xml"
  echo --output-junit "$build/$1-junit.xml" --test-output-size-passed 16000000
}

# skips <stage>: lists the stage's skips with their reasons and holds them against the skips the
# stage expects (tests/expected-skips/<stage>.txt).
skips() {
  local stage=$1 report status last line
  [[ -f $build/$stage-junit.xml ]] || return 0
  report=$(/usr/bin/python3 tests/support/skip_report.py --expected "tests/expected-skips/$stage.txt" \
    "$build/$stage-junit.xml")
  status=$?
  while IFS= read -r line; do echo "== $stage: $line"; done <<<"$report"
  last=$(tail -n 1 <<<"$report")
  if [[ $last =~ ^([0-9]+)\ skipped,\ ([0-9]+)\ unexpected ]]; then
    skipped=$((skipped + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
  ((status == 0)) || problems+=("$stage skips")
}

# configure_and_build <stage> <cmake args...>
configure_and_build() {
  local stage=$1
  shift
  echo "== $stage: build"
  if ! cmake -S "$root" -B "$build/$stage" -C "$build/simdevice-profile.cmake" -DPREFLIGHT_WERROR=ON "$@" \
    >"$build/$stage-configure.log" 2>&1; then
    cat "$build/$stage-configure.log"
    return 1
  fi
  cmake --build "$build/$stage" -j "$jobs" >"$build/$stage-build.log" 2>&1 || {
    grep -E 'error|Error' "$build/$stage-build.log" | head -n 40
    return 1
  }
}

# count <stage> <log>: adds a CTest (or "N passed, N failed") log's totals to the overall count.
# CTest counts a test that skipped as passed; here it is not (skips counts it).
count() {
  local stage=$1 log=$2 line total bad none
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    none=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
    passed=$((passed + total - bad - none))
    failed=$((failed + bad))
    echo "== $stage: $line"
  else
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
    if [[ -n $line ]]; then
      passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
      failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
      echo "== $stage: $line"
    else
      failed=$((failed + 1))
      echo "== $stage: no test summary (see $log)"
    fi
  fi
}

# stage_ctest <stage> <ctest args...>
stage_ctest() {
  local stage=$1
  shift
  echo "== $stage: tests"
  # shellcheck disable=SC2046
  if ! ctest --test-dir "$build/$stage" -j "$jobs" --output-on-failure $(ctest_report "$stage") "$@" \
    >"$build/$stage-ctest.log" 2>&1; then
    problems+=("$stage tests")
    grep -E '\(Failed\)|\(Timeout\)|\*\*\*' "$build/$stage-ctest.log" | grep -v '\*\*\*Skipped' | head -n 40
  fi
  count "$stage" "$build/$stage-ctest.log"
  skips "$stage"
}

stage_done setup

if configure_and_build boringssl -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_CRYPTO=boringssl \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON; then
  echo "== boringssl: lint"
  bash scripts/lint.sh "$build/boringssl" || { problems+=("lint"); failed=$((failed + 1)); }
  stage_ctest boringssl
  cat "$build"/boringssl/tests/faults/*-summary.txt 2>/dev/null | grep -E ' in [0-9]+ s with [0-9]+ workers; [0-9]+ problems$' || true
else
  problems+=("boringssl build")
  failed=$((failed + 1))
fi
stage_done boringssl

if configure_and_build openssl -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_CRYPTO=openssl; then
  stage_ctest openssl -L 'unit|config'
else
  problems+=("openssl build")
  failed=$((failed + 1))
fi
stage_done openssl

if configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_SANITIZE=ON; then
  # The unit tests take these from the environment; the program on the simulated device starts
  # with PATH alone and uses its compiled-in defaults.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 stage_ctest asan -L 'unit|e2e'
else
  problems+=("asan build")
  failed=$((failed + 1))
fi
stage_done asan

echo "== arm: build and tests under qemu-arm"
# shellcheck disable=SC2046
if ! BUILD_DIR="$build" bash scripts/test-arm.sh $(ctest_report arm) >"$build/arm-test.log" 2>&1; then
  problems+=("arm")
  grep -E '\(Failed\)|\(Timeout\)|error' "$build/arm-test.log" | head -n 40
fi
count arm "$build/arm-test.log"
skips arm
stage_done arm

echo "== device: the program built for Android 4.4 (armeabi-v7a, API 19), on its loader and C library"
# The runtime build started at the beginning: the device build below would otherwise start a
# second one in the same directory.
waited=$SECONDS
if wait "$runtime_pid"; then
  echo "== device: $(tail -n 1 "$build/device-runtime.log"); waited $((SECONDS - waited)) s for it"
else
  # The rebuild rewrites the step logs: the failed run's go aside first.
  rm -rf "$build/android-runtime/work/logs.failed"
  mv "$build/android-runtime/work/logs" "$build/android-runtime/work/logs.failed" 2>/dev/null || true
  echo "== device: the runtime build failed ($build/device-runtime.log, its step logs in" \
    "$build/android-runtime/work/logs.failed); building it again"
fi
if BUILD_DIR="$build" PREFLIGHT_PROFILE="$build/simdevice-profile.cmake" bash scripts/build-device.sh \
  >"$build/device-build.log" 2>&1; then
  tail -n 1 "$build/device-build.log"
  # shellcheck disable=SC2046
  if ! ctest --test-dir "$build/android" -j "$jobs" --output-on-failure -L device $(ctest_report device) \
    >"$build/device-ctest.log" 2>&1; then
    problems+=("device tests")
    grep -E '\(Failed\)|\(Timeout\)|refused:|\*\*\*' "$build/device-ctest.log" | grep -v '\*\*\*Skipped' | head -n 40
  fi
  count device "$build/device-ctest.log"
  skips device
  cat "$build"/android/tests/faults/*-summary.txt 2>/dev/null | grep -E ' in [0-9]+ s with [0-9]+ workers; [0-9]+ problems$' || true
else
  problems+=("device build")
  failed=$((failed + 1))
  tail -n 40 "$build/device-build.log"
fi
stage_done device

# The fuzz smoke run needs nothing of the vm stage and is short: it runs beside it, where its few
# cores cost the vm stage less than the half minute it would add after it.
rm -f "$build/fuzz.seconds"
(
  began=$SECONDS
  status=0
  FUZZ_BUILD_DIR="$build/fuzz" bash scripts/fuzz.sh 30 >"$build/fuzz.log" 2>&1 || status=$?
  echo $((SECONDS - began)) >"$build/fuzz.seconds"
  exit $status
) &
fuzz_pid=$!

echo "== vm: the ARM build and the device build on real ARM kernels under qemu-system-arm"
# shellcheck disable=SC2046
if ! BUILD_DIR="$build" bash scripts/test-vm.sh $(ctest_report vm) >"$build/vm-test.log" 2>&1; then
  problems+=("vm")
  grep -E '\(Failed\)|\(Timeout\)|error|problem:' "$build/vm-test.log" | head -n 40
fi
count vm "$build/vm-test.log"
skips vm
cat "$build"/vm/tests/vm/*-summary.txt 2>/dev/null | grep -E '^(ARM machine|ARM unit tests|power-cut states|broken copy)' || true
stage_done vm

echo "== fuzz: smoke run (beside the vm stage)"
if ! wait "$fuzz_pid"; then
  problems+=("fuzz")
  tail -n 20 "$build/fuzz.log"
fi
count fuzz "$build/fuzz.log"
# Its own time, not the wait after the vm stage.
fuzz_took="$(cat "$build/fuzz.seconds" 2>/dev/null || echo '?') s beside vm"
stage_times+=("fuzz $fuzz_took")
echo "== fuzz: $fuzz_took"

times=$(printf '%s, ' "${stage_times[@]}")
echo "== stage times: ${times%, }"
echo "== done in $((SECONDS - started)) s${problems[*]:+; problems: ${problems[*]}}"
echo "$passed passed, $failed failed, $skipped skipped"
[[ $failed -eq 0 && ${#problems[@]} -eq 0 ]]
