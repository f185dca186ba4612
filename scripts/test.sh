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
#   fuzz       each libFuzzer target for 30 s on a copy of its seed corpus (scripts/fuzz.sh)
# The last line counts every test of every stage: "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
build=${BUILD_DIR:-$root/build}
started=$SECONDS

set -e
bash scripts/install-deps.sh valgrind clang-format clang-tidy
mkdir -p "$build"
# The simulated device is built for this boot: its profile carries this host's boot id.
/usr/bin/python3 tools/simdevice/simdevice.py profile "$build/simdevice-profile.cmake"
set +e

passed=0
failed=0
problems=()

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
count() {
  local stage=$1 log=$2 line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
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
  if ! ctest --test-dir "$build/$stage" -j "$jobs" --output-on-failure "$@" >"$build/$stage-ctest.log" 2>&1; then
    problems+=("$stage tests")
    grep -E '\(Failed\)|\(Timeout\)|\*\*\*' "$build/$stage-ctest.log" | head -n 40
  fi
  count "$stage" "$build/$stage-ctest.log"
}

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

if configure_and_build openssl -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_CRYPTO=openssl; then
  stage_ctest openssl -L 'unit|config'
else
  problems+=("openssl build")
  failed=$((failed + 1))
fi

if configure_and_build asan -DCMAKE_BUILD_TYPE=Debug -DPREFLIGHT_SANITIZE=ON; then
  # The unit tests take these from the environment; the program on the simulated device starts
  # with PATH alone and uses its compiled-in defaults.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 stage_ctest asan -L 'unit|e2e'
else
  problems+=("asan build")
  failed=$((failed + 1))
fi

echo "== arm: build and tests under qemu-arm"
if ! BUILD_DIR="$build" bash scripts/test-arm.sh >"$build/arm-test.log" 2>&1; then
  problems+=("arm")
  grep -E '\(Failed\)|\(Timeout\)|error' "$build/arm-test.log" | head -n 40
fi
count arm "$build/arm-test.log"

echo "== device: the program built for Android 4.4 (armeabi-v7a, API 19), on its loader and C library"
if BUILD_DIR="$build" PREFLIGHT_PROFILE="$build/simdevice-profile.cmake" bash scripts/build-device.sh \
  >"$build/device-build.log" 2>&1; then
  tail -n 1 "$build/device-build.log"
  if ! ctest --test-dir "$build/android" -j "$jobs" --output-on-failure -L device >"$build/device-ctest.log" 2>&1; then
    problems+=("device tests")
    grep -E '\(Failed\)|\(Timeout\)|refused:|\*\*\*' "$build/device-ctest.log" | head -n 40
  fi
  count device "$build/device-ctest.log"
  cat "$build"/android/tests/faults/*-summary.txt 2>/dev/null | grep -E ' in [0-9]+ s with [0-9]+ workers; [0-9]+ problems$' || true
else
  problems+=("device build")
  failed=$((failed + 1))
  tail -n 40 "$build/device-build.log"
fi

echo "== vm: the ARM build and the device build on real ARM kernels under qemu-system-arm"
if ! BUILD_DIR="$build" bash scripts/test-vm.sh >"$build/vm-test.log" 2>&1; then
  problems+=("vm")
  grep -E '\(Failed\)|\(Timeout\)|error|problem:' "$build/vm-test.log" | head -n 40
fi
count vm "$build/vm-test.log"
cat "$build"/vm/tests/vm/*-summary.txt 2>/dev/null | grep -E '^(ARM machine|ARM unit tests|power-cut states|broken copy)' || true

echo "== fuzz: smoke run"
if ! FUZZ_BUILD_DIR="$build/fuzz" bash scripts/fuzz.sh 30 >"$build/fuzz.log" 2>&1; then
  problems+=("fuzz")
  tail -n 20 "$build/fuzz.log"
fi
count fuzz "$build/fuzz.log"

echo "== done in $((SECONDS - started)) s${problems[*]:+; problems: ${problems[*]}}"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && ${#problems[@]} -eq 0 ]]
