#!/bin/bash
# Finds the sysroot headers the device build reaches: the program's sources, every public libc++ 14
# header, and the sources of libc++, libc++abi, libunwind, compiler-rt's builtins and BoringSSL's
# libcrypto, each run through the preprocessor (-M) for armv7a-linux-androideabi19 and ...21 against
# the whole guarded header tree of bionic at ndk-r25c. Prints the kept paths, one a line; with
# --write, makes them the usr/include rows of device-platform/bionic-ndk-r25c/PROVENANCE.md and
# regenerates the folder.
#
#   tools/android/survey_sysroot_headers.sh [--write] BIONIC_GIT_DIR_OR_CHECKOUT
#
# Debian's source packages llvm-toolchain-14 and android-platform-external-boringssl are downloaded
# (apt-get source, deb-src entries needed) into $SURVEY_SOURCES, by default a directory under
# /tmp that is reused by later runs. Needs clang-14, libc++-14-dev, rapidjson-dev and
# android-libboringssl-dev.
set -euo pipefail

write=0
if [[ ${1:-} == --write ]]; then
  write=1
  shift
fi
bionic=${1:?usage: survey_sysroot_headers.sh [--write] BIONIC_GIT_DIR_OR_CHECKOUT}
root=$(cd "$(dirname "$0")/../.." && pwd)
platform=$root/device-platform/bionic-ndk-r25c
sources=${SURVEY_SOURCES:-/tmp/ota-survey-sources}
libcxx_headers=/usr/lib/llvm-14/include/c++/v1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$platform/regenerate.sh" --full "$work/sysroot" "$bionic" >/dev/null
sysroot=$work/sysroot

mkdir -p "$sources"
if [[ ! -d $sources/llvm || ! -d $sources/boringssl ]]; then
  (cd "$sources" && apt-get source --download-only llvm-toolchain-14 android-platform-external-boringssl >/dev/null)
  mkdir -p "$sources/llvm" "$sources/boringssl"
  tar -xf "$sources"/llvm-toolchain-14_*.orig.tar.xz -C "$sources/llvm" --strip-components=1 \
    --wildcards '*/libcxx/src/*' '*/libcxxabi/src/*' '*/libcxxabi/include/*' '*/libunwind/src/*' \
    '*/libunwind/include/*' '*/compiler-rt/lib/builtins/*'
  tar -xf "$sources"/android-platform-external-boringssl_*.orig.tar.xz -C "$sources/boringssl" --strip-components=1
fi
llvm=$sources/llvm
bssl=$sources/boringssl

# Only RapidJSON and BoringSSL's headers, so that nothing else of the host's /usr/include is seen.
mkdir -p "$work/third_party"
ln -s /usr/include/rapidjson "$work/third_party/rapidjson"
ln -s /usr/include/android/openssl "$work/third_party/openssl"

failures=0
deps() { # OUTPUT_STEM CLANG_ARGS... (the source last)
  local stem=$1
  shift
  local api opt
  for api in 19 21; do
    # An optimised build with _FORTIFY_SOURCE (every device build: the program's Release build and
    # the runtimes) reaches bionic's bits/fortify headers, which an unoptimised one never opens.
    for opt in -O0 -O2; do
      if ! clang-14 --target=armv7a-linux-androideabi$api --sysroot="$sysroot" "$opt" -D_FORTIFY_SOURCE=2 \
        -M -MF "$work/$stem.$api$opt.d" "$@" >/dev/null 2>"$work/err"; then
        echo "survey: ${*: -1} at $api $opt:" >&2
        grep -m3 error "$work/err" >&2 || true
        failures=$((failures + 1))
      fi
    done
  done
}
cxx=(-x c++ -nostdinc++ -isystem "$libcxx_headers")
n=0
# The program's generated settings header does not exist here: -MG lets it stay missing.
for f in "$root"/src/*/*.cpp; do
  case $f in */build_prop*.cpp) continue ;; esac
  deps "d$((n += 1))" "${cxx[@]}" -std=c++17 -DANDROID -MG -isystem "$work/third_party" -I"$root/src" "$f"
done
ls "$libcxx_headers" | grep -v -e '^__' -e '\.h$' -e experimental -e '^ext$' -e modulemap |
  sed 's/.*/#include <&>/' >"$work/libcxx_public.cpp"
deps "d$((n += 1))" "${cxx[@]}" -std=c++17 "$work/libcxx_public.cpp"
for f in "$llvm"/libcxx/src/*.cpp "$llvm"/libcxx/src/filesystem/*.cpp "$llvm"/libcxx/src/ryu/*.cpp; do
  deps "d$((n += 1))" "${cxx[@]}" -std=c++20 -D_LIBCPP_BUILDING_LIBRARY -DLIBCXX_BUILDING_LIBCXXABI \
    -I"$llvm/libcxx/src" -I"$llvm/libcxxabi/include" "$f"
done
for f in "$llvm"/libcxxabi/src/*.cpp; do
  deps "d$((n += 1))" "${cxx[@]}" -std=c++20 -D_LIBCXXABI_BUILDING_LIBRARY -D_LIBCPP_BUILDING_LIBRARY \
    -DLIBCXXABI_USE_LLVM_UNWINDER -I"$llvm/libcxxabi/include" -I"$llvm/libunwind/include" -I"$llvm/libcxx/src" "$f"
done
for f in "$llvm"/libunwind/src/*.{c,cpp,S} \
  "$llvm"/compiler-rt/lib/builtins/*.c "$llvm"/compiler-rt/lib/builtins/arm/*.{S,c}; do
  case $f in
    *.cpp) lang=("${cxx[@]}" -std=c++17) ;;
    *.S) lang=(-x assembler-with-cpp) ;;
    *) lang=(-x c -std=c11) ;;
  esac
  deps "d$((n += 1))" "${lang[@]}" -I"$llvm/libunwind/include" -I"$llvm/compiler-rt/lib/builtins" "$f"
done
for f in $(sed -n '/^set(crypto_sources$/,/^)/p;/^set(crypto_sources_linux_arm$/,/^)/p' "$bssl/android-sources.cmake" |
  grep -o '${BORINGSSL_ROOT}[^ )]*' | sed "s|\${BORINGSSL_ROOT}|$bssl/|"); do
  case $f in *.S) lang=(-x assembler-with-cpp) ;; *) lang=(-x c -std=c11) ;; esac
  deps "d$((n += 1))" "${lang[@]}" -I"$bssl/include" -DBORINGSSL_IMPLEMENTATION "$f"
done
if [[ $failures -ne 0 ]]; then
  echo "survey: $failures preprocessor runs failed" >&2
  exit 1
fi

sed -e 's/\\$//' "$work"/*.d | tr ' ' '\n' | grep "^$sysroot/" | sed "s|^$sysroot/||" | sort -u >"$work/kept"
if [[ $write -eq 0 ]]; then
  cat "$work/kept"
  exit 0
fi
/usr/bin/python3 - "$platform/PROVENANCE.md" "$work/kept" <<'PYTHON'
import re
import sys

provenance_path, kept_path = sys.argv[1], sys.argv[2]
with open(provenance_path, encoding="utf-8") as f:
    lines = f.read().split("\n")
with open(kept_path, encoding="utf-8") as f:
    headers = f.read().split()
table = lines.index("<!-- regenerate.sh writes everything below this line -->")
rows = [i for i, line in enumerate(lines) if i > table and re.match(r"\| `usr/include/", line)]
new_rows = ["| `%s` | | | |" % h for h in headers]
lines[rows[0]:rows[-1] + 1] = new_rows
with open(provenance_path, "w", encoding="utf-8") as f:
    f.write("\n".join(lines))
PYTHON
"$platform/regenerate.sh" "$bionic"
echo "survey: $(wc -l <"$work/kept") headers kept"
