#!/usr/bin/env bash
# The target libraries of the 32-bit ARM glibc build (scripts/test-arm.sh, scripts/test-vm.sh), kept
# in the build tree and out of the host's package database: nothing here installs, removes or
# changes a package of the host.
#
#   bash scripts/build-arm-sysroot.sh          # into ${BUILD_DIR:-build}/arm-sysroot
#
# Output (cmake/toolchains/arm-linux-gnueabi.cmake reads it as ARM_SYSROOT):
#   usr/lib/arm-linux-gnueabi/libgtest*.a, cmake/GTest/, usr/include/gtest/
#                 GoogleTest: Debian's libgtest-dev:armel, fetched with `apt-get download` at the
#                 version apt lists for armel and unpacked with `dpkg-deb -x`
#   boringssl/lib/libcrypto.a, boringssl/include/openssl/
#                 BoringSSL's libcrypto, built static with the cross compiler from Debian's source
#                 package, at the version apt lists for android-libboringssl:armel. Static because
#                 the ARM program also runs in the simulated device, whose root holds the host's /usr
#                 and nothing of the build tree: a shared libcrypto here could not be loaded there.
#   BUILD-INPUTS  what this output was built from; an identical rerun does nothing
#   work/         downloads, sources, the libcrypto build tree and the logs
#
# The C library, libstdc++ and libgcc_s are the cross compiler's own, from the host packages that
# g++-arm-linux-gnueabi depends on (libc6-armel-cross, libstdc++6-armel-cross, libgcc-s1-armel-cross,
# installed under /usr/arm-linux-gnueabi): they are packages of the host's architecture, so their
# versions never have to match the host's own C library. The programs name that loader and
# directory (the toolchain's link flags), so qemu-arm runs them without -L.
#
# Needs armel's package lists and deb-src entries (scripts/install-arm-deps.sh prepares both, then
# runs this with the same BUILD_DIR). JOBS sets the libcrypto build's parallelism (default: nproc).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=${BUILD_DIR:-$repo/build}
[[ $build == /* ]] || build=$repo/$build
out=$build/arm-sysroot
work=$out/work
logs=$work/logs
jobs=${JOBS:-$(nproc)}
arch=armel
triple=arm-linux-gnueabi

# say, die, and step NAME COMMAND... with its output in $logs/NAME.log (scripts/logged-step.sh).
source "$repo/scripts/logged-step.sh"
logged_script build-arm-sysroot "$logs"

mkdir -p "$build"
# The arm and vm stages share this sysroot: one build at a time.
exec {lock}>"$build/.arm-sysroot.lock"
flock "$lock"

# --- Versions -----------------------------------------------------------------------------------
# The candidate version of a binary package for armel, from apt's armel lists.
armel_version() {
  apt-cache show --no-all-versions "$1:$arch" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}
gtest_version=$(armel_version libgtest-dev)
bssl_version=$(armel_version android-libboringssl)
[[ -n $gtest_version && -n $bssl_version ]] ||
  die "apt lists no libgtest-dev:$arch or android-libboringssl:$arch: run scripts/install-arm-deps.sh first"
bssl_source=android-platform-external-boringssl
apt-cache showsrc --only-source "$bssl_source" 2>/dev/null | grep -qx "Version: $bssl_version" ||
  die "apt lists no source package $bssl_source $bssl_version: run scripts/install-arm-deps.sh first"

inputs=$(
  echo "libgtest-dev:$arch $gtest_version"
  echo "source $bssl_source $bssl_version"
  echo "script-sha256 $(sha256sum "$repo/scripts/build-arm-sysroot.sh" | cut -d' ' -f1)"
  echo "compiler $($triple-gcc --version | head -n 1)"
)
stamp=$out/BUILD-INPUTS
if [[ -f $stamp && $(cat "$stamp") == "$inputs" ]]; then
  say "up to date in $out (inputs unchanged)"
  exit 0
fi
rm -f "$stamp"
started=$SECONDS

# --- GoogleTest ---------------------------------------------------------------------------------
# The download runs as root into a directory apt's sandbox user may not reach; a plain download
# does not need that user.
rm -rf "$work/debs" "${out:?}/usr"
mkdir -p "$work/debs"
say "fetching libgtest-dev:$arch $gtest_version"
(cd "$work/debs" && step download-gtest apt-get download -o APT::Sandbox::User=root "libgtest-dev:$arch=$gtest_version")
debs=("$work/debs"/libgtest-dev_*_"$arch".deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "apt-get download left no single libgtest-dev .deb in $work/debs"
step unpack-gtest dpkg-deb -x "${debs[0]}" "$out"
[[ -f $out/usr/lib/$triple/cmake/GTest/GTestConfig.cmake && -f $out/usr/lib/$triple/libgtest.a ]] ||
  die "libgtest-dev:$arch $gtest_version has no GTestConfig.cmake or libgtest.a under usr/lib/$triple"

# --- BoringSSL's libcrypto ----------------------------------------------------------------------
sources=$work/sources
mkdir -p "$sources"
file_version=${bssl_version#*:}
if [[ ! -f $sources/${bssl_source}_$file_version.dsc ]]; then
  say "fetching source package $bssl_source $bssl_version"
  (cd "$sources" && step fetch-boringssl apt-get source --download-only "$bssl_source=$bssl_version")
fi
# The upstream tarball, as the device runtime takes it (scripts/build-device-runtime.sh): its source
# lists (android-sources.cmake) and the generated ARM assembly, so neither Go nor Perl is needed.
bssl_src=$work/src/boringssl-$file_version
if [[ ! -f $bssl_src/.complete ]]; then
  rm -rf "$bssl_src"
  mkdir -p "$bssl_src"
  step unpack-boringssl tar -xf "$(ls "$sources/${bssl_source}_${file_version%-*}".orig.tar.*)" -C "$bssl_src" \
    --strip-components=1 --wildcards '*/android-sources.cmake' '*/err_data.c' '*/linux-arm/*' '*/src/crypto/*' \
    '*/src/include/*' '*/src/third_party/fiat/*' '*/LICENSE' '*/NOTICE'
  touch "$bssl_src/.complete"
fi

say "building libcrypto (log: $logs/libcrypto-*.log)"
bssl_build=$work/libcrypto
rm -rf "$bssl_build" "$out/boringssl"
mkdir -p "$bssl_build/src" "$out/boringssl/lib" "$out/boringssl/include"
cat >"$bssl_build/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(arm_libcrypto LANGUAGES C ASM)
set(BORINGSSL_ROOT "${BSSL_SOURCE}/")
include("${BSSL_SOURCE}/android-sources.cmake")
list(FILTER crypto_sources_linux_arm EXCLUDE REGEX "/test/")
add_library(crypto STATIC ${crypto_sources} ${crypto_sources_linux_arm})
target_include_directories(crypto PRIVATE "${BSSL_SOURCE}/src/include" "${BSSL_SOURCE}/src/crypto")
target_compile_definitions(crypto PRIVATE BORINGSSL_IMPLEMENTATION)
set_target_properties(crypto PROPERTIES C_STANDARD 11 C_EXTENSIONS ON C_VISIBILITY_PRESET hidden
                                        POSITION_INDEPENDENT_CODE ON)
EOF
cat >"$bssl_build/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_ASM_COMPILER $triple-gcc)
# CMake names an assembler by running it with --version under a 10 s limit, which a loaded host
# can exceed: it is the C compiler, so say so instead of asking.
set(CMAKE_ASM_COMPILER_ID GNU)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
EOF
step libcrypto-configure cmake -S "$bssl_build/src" -B "$bssl_build/build" \
  -DCMAKE_TOOLCHAIN_FILE="$bssl_build/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release -DBSSL_SOURCE="$bssl_src"
step libcrypto-build cmake --build "$bssl_build/build" -j "$jobs"
cp "$bssl_build/build/libcrypto.a" "$out/boringssl/lib/"
cp -a "$bssl_src/src/include/openssl" "$out/boringssl/include/"
$triple-nm --defined-only "$out/boringssl/lib/libcrypto.a" 2>/dev/null | grep ' T sha256_block_data_order$' >/dev/null ||
  die "libcrypto.a does not define sha256_block_data_order from the ARM assembly"

printf '%s\n' "$inputs" >"$stamp"
say "built in $((SECONDS - started)) s into $out"
