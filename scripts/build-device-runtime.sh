#!/usr/bin/env bash
# Builds what an NDK r25c armeabi-v7a build at API 19 links besides bionic, from Debian's source
# packages and with Debian's clang-14 / lld-14: compiler-rt builtins, libunwind, libc++abi and
# libc++ (c++_static), crtbegin_dynamic.o / crtend_android.o and a static BoringSSL libcrypto.
#
#   bash scripts/build-device-runtime.sh [OUTPUT_DIR]
#
# OUTPUT_DIR (or ANDROID_RUNTIME_DIR) defaults to ${BUILD_DIR:-build}/android-runtime in the repository.
# The sysroot is ${ANDROID_SYSROOT:-device-platform/bionic-ndk-r25c}: the committed API-19 headers, already
# guarded for the level, and the crt sources. JOBS sets the build's parallelism (default: nproc).
# Run as root: it installs packages and adds a deb-src entry.
#
# Output:
#   resource-dir/                   include/ (a link to clang-14's own headers) and
#                                   lib/linux/libclang_rt.builtins-arm-android.a: pass -resource-dir
#   include/c++/v1/                 libc++ headers with their generated __config_site
#   include/openssl/                BoringSSL's headers
#   lib/libc++_static.a libc++abi.a libunwind.a libcrypto.a
#   lib/libc++.a                    linker script: -lc++ pulls both halves, as in the NDK
#   lib/crtbegin_dynamic.o lib/crtend_android.o
#   BUILD-INPUTS                    what this output was built from; an identical rerun does nothing
#   work/                           source packages, build trees and logs
#
# A program uses it with clang++-14 --target=armv7a-linux-androideabi19 --sysroot=SYSROOT
# -resource-dir OUT/resource-dir -nostdinc++ -isystem OUT/include/c++/v1 -isystem OUT/include, and links
# with --rtlib=compiler-rt --unwindlib=libunwind -stdlib=libc++ -static-libstdc++ -BOUT/lib -LOUT/lib
# -L<stub libc/libm/libdl> -pie -Wl,--no-undefined: the driver then picks crtbegin_dynamic.o and
# crtend_android.o from -B and the builtins from the resource directory.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Paths given by the caller are the caller's; the defaults live in the repository.
absolute() { if [[ $1 == /* ]]; then echo "$1"; else echo "$PWD/$1"; fi; }
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir=$repo/$build_dir
out=$(absolute "${1:-${ANDROID_RUNTIME_DIR:-$build_dir/android-runtime}}")
sysroot=$(absolute "${ANDROID_SYSROOT:-$repo/device-platform/bionic-ndk-r25c}")
cd "$repo"
script_path="$repo/scripts/build-device-runtime.sh"

api=19
# libc++ 14 itself needs declarations bionic only has from 21 (wcstoll, iswblank, newlocale...);
# the NDK once filled them with a support library. Compiling it at 21 is safe because the
# program's own link against API-19 stub libraries with --no-undefined still fails on anything
# the program actually reaches that the device lacks.
libcxx_api=21
target=armv7a-linux-androideabi$api
jobs=${JOBS:-$(nproc)}

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/work
logs=$work/logs

# say, die, and step NAME COMMAND... with its output in $logs/NAME.log (scripts/logged-step.sh).
source "$repo/scripts/logged-step.sh"
logged_script build-device-runtime "$logs"

# --- Packages -----------------------------------------------------------------------------------
# libc++abi's build merges libunwind into its archive with LLVM's merge_archives.py, which imports
# distutils: Debian 12's python3 has it only in python3-distutils.
bash "$repo/scripts/install-deps.sh" clang-14 lld-14 llvm-14 ninja-build xz-utils python3-distutils

# --- Debian source packages ---------------------------------------------------------------------
# The machine's apt sources list binary archives only; scripts/apt-lists.sh adds the same archives
# and suites as deb-src, in a file of its own.
source "$repo/scripts/apt-lists.sh"
source_packages=(llvm-toolchain-14 android-platform-external-boringssl)
if deb_src_prepare "${source_packages[0]}"; then
  say "apt-get update (deb-src entries in $deb_src_file)"
  step apt-update apt-get update
fi

# The newest version the deb-src archives offer is the one fetched and recorded; asking apt-cache
# costs nothing, unlike a dry run of apt-get source.
declare -A src_version file_version
for pkg in "${source_packages[@]}"; do
  newest=
  for v in $(apt-cache showsrc --only-source "$pkg" 2>/dev/null | awk '/^Version:/ { print $2 }'); do
    if [[ -z $newest ]] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done
  [[ -n $newest ]] || die "apt knows no source package $pkg"
  src_version[$pkg]=$newest
  # File and directory names carry the version without its epoch.
  file_version[$pkg]=${newest#*:}
done

# --- Sysroot ------------------------------------------------------------------------------------
[[ -d $sysroot/usr/include ]] || die "no sysroot at $sysroot (ANDROID_SYSROOT)"
sysroot=$(cd "$sysroot" && pwd)
# The crt sources keep their bionic paths: crtbrand.S includes <private/bionic_asm_note.h>, so the
# include root is bionic's libc directory.
crt_libc_dir=$sysroot/crt/libc
crt_dir=$crt_libc_dir/arch-common/bionic
[[ -f $crt_dir/crtbegin.c ]] || die "$sysroot has no crt/libc/arch-common/bionic/crtbegin.c"

sysroot_digest=$(cd "$sysroot" && find usr/include crt -type f -print0 | LC_ALL=C sort -z |
  xargs -0 sha256sum | sha256sum | cut -d' ' -f1)

# --- Cache --------------------------------------------------------------------------------------
inputs=$(
  echo "target $target (libc++ declarations at API $libcxx_api)"
  for pkg in "${source_packages[@]}"; do echo "source $pkg ${src_version[$pkg]}"; done
  echo "script-sha256 $(sha256sum "$script_path" | cut -d' ' -f1)"
  echo "sysroot-headers-sha256 $sysroot_digest"
  echo "compiler $(clang-14 --version | head -n 1)"
  echo "linker $(ld.lld-14 --version | head -n 1)"
)
stamp=$out/BUILD-INPUTS
if [[ -f $stamp && $(cat "$stamp") == "$inputs" ]]; then
  say "up to date in $out (inputs unchanged)"
  exit 0
fi
rm -f "$stamp"
started=$SECONDS

# --- Sources ------------------------------------------------------------------------------------
sources=$work/sources
mkdir -p "$sources"
for pkg in "${source_packages[@]}"; do
  if [[ ! -f $sources/${pkg}_${file_version[$pkg]}.dsc ]]; then
    say "fetching source package $pkg ${src_version[$pkg]}"
    (cd "$sources" && step "fetch-$pkg" apt-get source --download-only "$pkg=${src_version[$pkg]}")
  fi
done

# Only the upstream tarballs are unpacked. Debian's patches to these subtrees adapt the host
# builds (armhf triples, libgcc's unwinder, test expectations); the NDK builds upstream code.
unpack() {
  local pkg=$1 dest=$2
  shift 2
  local tarball
  tarball=$(ls "$sources/${pkg}_${file_version[$pkg]%-*}".orig.tar.*)
  if [[ ! -f $dest/.complete ]]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    step "unpack-$pkg" tar -xf "$tarball" -C "$dest" --strip-components=1 "$@"
    touch "$dest/.complete"
  fi
}
llvm_src=$work/src/llvm-toolchain-14-${file_version[llvm-toolchain-14]}
bssl_src=$work/src/boringssl-${file_version[android-platform-external-boringssl]}
llvm_top=llvm-toolchain-14_${file_version[llvm-toolchain-14]%-*}
unpack llvm-toolchain-14 "$llvm_src" --wildcards \
  "$llvm_top/cmake/*" "$llvm_top/compiler-rt/*" "$llvm_top/libcxx/*" "$llvm_top/libcxxabi/*" \
  "$llvm_top/libunwind/*" "$llvm_top/runtimes/*" "$llvm_top/llvm/cmake/*" "$llvm_top/llvm/utils/llvm-lit/*" \
  "$llvm_top/llvm/utils/lit/*"
# BoringSSL: the library's sources, its generated ARM assembly and headers; not the test vectors.
unpack android-platform-external-boringssl "$bssl_src" --wildcards '*/android-sources.cmake' '*/err_data.c' \
  '*/linux-arm/*' '*/src/crypto/*' '*/src/include/*' '*/src/third_party/fiat/*' '*/LICENSE' '*/NOTICE'

# --- Flags --------------------------------------------------------------------------------------
# The NDK r25c flags for armeabi-v7a below API 29 (build/cmake/flags.cmake and the ABI's CMake
# platform file), with NEON off as ANDROID_ARM_NEON=FALSE has it: armeabi-v7a promises VFPv3-D16 only,
# and compiled for NEON, BoringSSL would run its NEON code without asking the CPU first. Compiled
# without, it reads the CPU's features at run time and still takes NEON where there is one.
arch=(-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=softfp)
# The output directory becomes a fixed name wherever a path enters an object (__FILE__ in libc++abi's
# abort messages, BoringSSL's error records, the builtins'): the same sources then give the same bytes
# in any build directory, and so does the program linked with them.
path_map=("-ffile-prefix-map=$out/=android-runtime/")
arch_flags="${arch[*]} ${path_map[*]}"
ndk_flags="$arch_flags -fPIC -ffunction-sections -fdata-sections -funwind-tables \
-fstack-protector-strong -no-canonical-prefixes -D_FORTIFY_SOURCE=2 -DANDROID -Wformat -Werror=format-security"
opt_flags="-O2 -DNDEBUG"

build=$work/build
rm -rf "$build" "${out:?}/resource-dir" "${out:?}/include" "${out:?}/lib"
mkdir -p "$build" "$out/lib" "$out/include"

# CMake's Android platform wants an NDK; a Linux system with the target triple and ANDROID set by
# hand drives LLVM's runtime builds the same way. Feature checks build static libraries only:
# nothing can be linked until the runtimes exist.
toolchain=$build/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(ANDROID ON)
set(ANDROID_NATIVE_API_LEVEL $api)
set(CMAKE_SYSROOT "$sysroot")
foreach(lang C CXX ASM)
  set(CMAKE_\${lang}_COMPILER_TARGET $target)
endforeach()
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_ASM_COMPILER clang-14)
# CMake names an assembler by running it with --version under a 10 s limit, and a run that takes
# longer (clang-14 --version took about 1 s at a load of 45 on 8 cores) leaves the assembler
# unknown without failing the configure; unknown, it gets neither --target nor --sysroot, and the
# ARM flags then fail the first .S file ("unknown target CPU 'armv7-a'"). It is the C compiler,
# whose identification compiles a file and has no time limit: say so instead of asking.
set(CMAKE_ASM_COMPILER_ID Clang)
set(CMAKE_ASM_COMPILER_FRONTEND_VARIANT GNU)
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_NM llvm-nm-14 CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH "$sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="$opt_flags" -DCMAKE_CXX_FLAGS_RELEASE="$opt_flags"
  -DCMAKE_ASM_FLAGS_RELEASE="$opt_flags")

# --- compiler-rt builtins -----------------------------------------------------------------------
say "building compiler-rt builtins (log: $logs/builtins-*.log)"
resource_dir=$out/resource-dir
mkdir -p "$resource_dir/lib/linux"
# clang's own headers (stddef.h, arm_neon.h...) belong to the compiler that uses this directory;
# a link keeps them identical to it and the stamp records that compiler's version.
ln -s "$(realpath "$(clang-14 -print-resource-dir)")/include" "$resource_dir/include"
step builtins-configure cmake -S "$llvm_src/compiler-rt/lib/builtins" -B "$build/builtins" "${cmake_common[@]}" \
  -DCMAKE_C_FLAGS="$arch_flags -fPIC -ffunction-sections -fdata-sections" \
  -DCMAKE_ASM_FLAGS="$arch_flags -fPIC" \
  -DLLVM_CMAKE_DIR="$llvm_src/llvm/cmake/modules" -DLLVM_CONFIG_PATH="" \
  -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DCOMPILER_RT_BAREMETAL_BUILD=OFF \
  -DCOMPILER_RT_INCLUDE_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$build/builtins-install"
step builtins-build cmake --build "$build/builtins" -j "$jobs"
builtins_lib=$(find "$build/builtins" -name 'libclang_rt.builtins-arm-android.a' | head -n 1)
[[ -n $builtins_lib ]] || die "the builtins build made no libclang_rt.builtins-arm-android.a"
cp "$builtins_lib" "$resource_dir/lib/linux/"

# --- libunwind, libc++abi, libc++ ---------------------------------------------------------------
say "building libunwind, libc++abi, libc++ (log: $logs/runtimes-*.log)"
# The library probes only compile (nothing links yet), so they find every library; the answers
# would end up as dependent-library entries in the archives. Bionic has threads and clock
# functions in libc and no libatomic: only libc, libm and libdl exist.
step runtimes-configure cmake -S "$llvm_src/runtimes" -B "$build/runtimes" "${cmake_common[@]}" \
  -DCMAKE_C_FLAGS="$ndk_flags" -DCMAKE_CXX_FLAGS="$ndk_flags" -DCMAKE_ASM_FLAGS="$arch_flags -fPIC" \
  -DCMAKE_INSTALL_PREFIX="$build/runtimes-install" \
  -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF -DLLVM_ENABLE_ASSERTIONS=OFF \
  -DLIBUNWIND_ENABLE_ASSERTIONS=OFF -DLIBCXXABI_ENABLE_ASSERTIONS=OFF -DLIBCXX_ENABLE_ASSERTIONS=OFF \
  -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_STATIC=ON -DLIBUNWIND_USE_COMPILER_RT=ON \
  -DLIBUNWIND_INCLUDE_TESTS=OFF -DLIBUNWIND_INCLUDE_DOCS=OFF \
  -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_STATIC=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
  -DLIBCXXABI_ENABLE_STATIC_UNWINDER=ON -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBCXXABI_INCLUDE_TESTS=OFF \
  -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_ENABLE_STATIC=ON -DLIBCXX_CXX_ABI=libcxxabi \
  -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=OFF -DLIBCXX_ABI_NAMESPACE=__ndk1 -DLIBCXX_USE_COMPILER_RT=ON \
  -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_DOCS=OFF \
  -DLIBCXX_TARGET_TRIPLE=armv7a-linux-androideabi$libcxx_api \
  -DLIBUNWIND_HAS_PTHREAD_LIB=OFF -DLIBCXXABI_HAS_PTHREAD_LIB=OFF -DLIBCXX_HAS_PTHREAD_LIB=OFF \
  -DLIBCXX_HAS_RT_LIB=OFF -DLIBCXX_HAS_ATOMIC_LIB=OFF
step runtimes-build cmake --build "$build/runtimes" -j "$jobs"
step runtimes-install cmake --install "$build/runtimes"
cp "$build/runtimes-install/lib/libc++.a" "$out/lib/libc++_static.a"
cp "$build/runtimes-install/lib/libc++abi.a" "$build/runtimes-install/lib/libunwind.a" "$out/lib/"
# clang's -stdlib=libc++ links -lc++ only; as in the NDK, that name pulls in both halves.
echo 'INPUT(-lc++_static -lc++abi)' >"$out/lib/libc++.a"
cp -a "$build/runtimes-install/include/c++" "$out/include/"

# --- crt objects --------------------------------------------------------------------------------
# As the NDK r25c builds them: crtbegin.c and crtbrand.S (the .note.android.ident note carrying the
# API level) merged with -r into crtbegin_dynamic.o; crtend.S alone is crtend_android.o.
say "building crtbegin_dynamic.o and crtend_android.o (log: $logs/crt.log)"
# shellcheck disable=SC2054 # the commas belong to -Wl options
crt_cc=(clang-14 --target="$target" --sysroot="$sysroot" "${arch[@]}" "${path_map[@]}" -DPLATFORM_SDK_VERSION="$api"
  -I "$crt_libc_dir" --ld-path="$(command -v ld.lld-14)" -O2 -fpic -Wl,-r -no-pie -nostdlib -Wa,--noexecstack -Wl,-z,noexecstack
  -Wl,--build-id=none)
# In a subshell of its own, which echoes both commands into the step's log.
crt_build() (
  set -x
  "${crt_cc[@]}" -o "$out/lib/crtbegin_dynamic.o" "$crt_dir/crtbegin.c" "$crt_dir/crtbrand.S" &&
    "${crt_cc[@]}" -o "$out/lib/crtend_android.o" "$crt_dir/crtend.S"
)
step crt crt_build

# --- libcrypto ----------------------------------------------------------------------------------
# Debian's BoringSSL source carries its source lists (android-sources.cmake) and the generated
# linux-arm assembly, so neither Go nor Perl is needed. The flags are those BoringSSL's own CMake
# build gives a static libcrypto under the NDK: hidden visibility, assembly on.
say "building libcrypto (log: $logs/libcrypto-*.log)"
mkdir -p "$build/libcrypto-src"
cat >"$build/libcrypto-src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(device_libcrypto LANGUAGES C ASM)
set(BORINGSSL_ROOT "${BSSL_SOURCE}/")
include("${BSSL_SOURCE}/android-sources.cmake")
list(FILTER crypto_sources_linux_arm EXCLUDE REGEX "/test/")
add_library(crypto STATIC ${crypto_sources} ${crypto_sources_linux_arm})
target_include_directories(crypto PRIVATE "${BSSL_SOURCE}/src/include" "${BSSL_SOURCE}/src/crypto")
target_compile_definitions(crypto PRIVATE BORINGSSL_IMPLEMENTATION)
set_target_properties(crypto PROPERTIES C_STANDARD 11 C_EXTENSIONS ON C_VISIBILITY_PRESET hidden)
EOF
step libcrypto-configure cmake -S "$build/libcrypto-src" -B "$build/libcrypto" "${cmake_common[@]}" \
  -DCMAKE_C_FLAGS="$ndk_flags" -DCMAKE_ASM_FLAGS="$arch_flags -fPIC" -DBSSL_SOURCE="$bssl_src"
step libcrypto-build cmake --build "$build/libcrypto" -j "$jobs"
cp "$build/libcrypto/libcrypto.a" "$out/lib/"
cp -a "$bssl_src/src/include/openssl" "$out/include/"

# --- Checks -------------------------------------------------------------------------------------
# Bionic's headers shadow glibc's only if nothing from the host's include directories was reached.
allowed=("$(realpath "$sysroot")" "$(realpath "$out")" "$(realpath "$(clang-14 -print-resource-dir)")")
for tree in builtins runtimes libcrypto; do
  leaked=$(ninja -C "$build/$tree" -t deps | awk '/^    \// { print $1 }' | sort -u | xargs -r realpath |
    grep -v -e "^${allowed[0]}/" -e "^${allowed[1]}/" -e "^${allowed[2]}/" | head -n 5) || true
  [[ -z $leaked ]] || die "host headers reached the $tree build: $leaked"
done
# A dependent-library entry names a library the final link must find; the device has only these.
for archive in "$out"/lib/lib{c++_static,c++abi,unwind,crypto}.a "$resource_dir"/lib/linux/*.a; do
  deplibs=$(llvm-readelf-14 -p .deplibs "$archive" 2>/dev/null | awk '/^ *\[/ { print $NF }' | sort -u |
    grep -v -x -e c -e m -e dl) || true
  [[ -z $deplibs ]] || die "${archive##*/} asks the link for libraries bionic lacks: $deplibs"
done
llvm-nm-14 --defined-only "$out/lib/libcrypto.a" 2>/dev/null | grep -q ' T sha256_block_data_order$' ||
  die "libcrypto.a does not define sha256_block_data_order from the ARM assembly"
grep -q '__ndk1' "$out/include/c++/v1/__config_site" || die "__config_site does not name the __ndk1 namespace"
note_api=$(llvm-readelf-14 -x .note.android.ident "$out/lib/crtbegin_dynamic.o" | awk '/^ *0x/ { printf "%s", $2 $3 $4 $5 }')
# namesz 8, descsz 4, type 1, "Android\0", then the API level, all little-endian words.
[[ ${note_api:40:8} == "$(printf '%02x000000' $api)" ]] ||
  die "crtbegin_dynamic.o's .note.android.ident does not carry API $api: $note_api"

printf '%s\n' "$inputs" >"$stamp"
say "built in $((SECONDS - started)) s into $out"
