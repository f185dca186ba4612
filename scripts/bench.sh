#!/usr/bin/env bash
# The benchmark command: installs what it needs, builds the two link variants the product ships,
# the default build and the static device-like link (build/bench-*, Release, product settings of
# the simulated device of this boot), and prints the table of bench/run_bench.py. Run as root on
# Debian 12; takes a few minutes. No figure fails it.
#   bash scripts/bench.sh [--rounds N]      (BENCH_BUILD_DIR=DIR builds elsewhere than build/)
set -euo pipefail
# The physical path: the hashing benchmark opens its files without following any link.
root=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$root"
jobs=$(nproc)
build=${BENCH_BUILD_DIR:-$root/build}

bash scripts/install-deps.sh hyperfine libbenchmark-dev openssl time e2fsprogs

mkdir -p "$build"
for size in 1024 41943039; do
  /usr/bin/python3 tools/simdevice/simdevice.py profile "$build/bench-profile-$size.cmake" --source-size "$size"
done

# variant <build name> <source size> <cmake args...>
variant() {
  local dir="$build/bench-$1" size=$2
  shift 2
  echo "bench: building $dir" >&2
  cmake -S "$root" -B "$dir" -C "$build/bench-profile-$size.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPREFLIGHT_WERROR=ON -DBUILD_TESTING=OFF -DOTA_BUILD_BENCH=ON "$@" >/dev/null
  # A fully static link prints glibc's notes about dlopen and getaddrinfo in libcrypto.a's unused
  # parts; only failures matter here.
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
}

variant shared-1k 1024 -DPREFLIGHT_CRYPTO=boringssl -DPREFLIGHT_STATIC=OFF
variant shared-40m 41943039 -DPREFLIGHT_CRYPTO=boringssl -DPREFLIGHT_STATIC=OFF
variant static-1k 1024 -DPREFLIGHT_CRYPTO=openssl -DPREFLIGHT_STATIC=full
variant static-40m 41943039 -DPREFLIGHT_CRYPTO=openssl -DPREFLIGHT_STATIC=full

exec /usr/bin/python3 bench/run_bench.py --build-root "$build" --output "$build/bench-results.md" "$@"
