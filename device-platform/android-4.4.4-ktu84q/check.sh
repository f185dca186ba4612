#!/bin/bash
# Checks the committed loader, C library, shell, toolbox and toolbox's libraries, and every notice,
# against their recorded sizes and digests, or takes the binaries again from a git directory of the
# repository they come from.
#
#   device-platform/android-4.4.4-ktu84q/check.sh                # compare, change nothing
#   device-platform/android-4.4.4-ktu84q/check.sh --take REPO    # rewrite the binaries from REPO
#
# REPO is a git directory (bare or not) of ArrayMy/CyanogenMod_11_kylepro holding the commit below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../recorded-files.sh
source "$here/../recorded-files.sh"
commit=594b088c4143f4b59dcc6d608c2030a965bd3ace
# path, bytes, sha256, mode
files=(
  "system/bin/linker 67768 1ff4f0baef42a0c2857c01130c1bec4afbf32d33fb75b088a1dd8f27c9fa2a9e 0755"
  "system/lib/libc.so 310656 f9b97b38f3b257bbc0c585bbaa45194f0298bc596ba7eec9e9cd53489684f2ae 0644"
  "system/lib/libm.so 103700 33d3735631e385b1829a60748a0e639719fc8565e1cc43715bb009a170b95c54 0644"
  "system/lib/libdl.so 9296 609b232751e41dcc9c6ba90895fa9db9e2c24dd10d0d30e4836aa2e5c4a95f5c 0644"
  "system/bin/mksh 157492 f339b147e6024db6fbb98cc8302c65082137daf7ddb7bbc1447581e6cc3e5cae 0755"
  "system/bin/toolbox 143188 9d36644eaa5f74d072d9565d6b36b3600b9393b0f7dd99077898b81c752db54a 0755"
  "system/lib/libcutils.so 42292 0bc94b8893fc39dc86421f55048a01616d69384ef0f74d56464114a5922c3ab7 0644"
  "system/lib/liblog.so 17604 651d1b2d7cb693f7777efbc55c67799a4f9fe14c2b08b2c3633779c621cd4333 0644"
  "system/lib/libusbhost.so 9348 0efbc5248337270ed5a910bf81b1963b849eb0a7687e7894af3c632e27b08ddc 0644"
  "system/lib/libselinux.so 46468 98470e0ed8e97cddd1c598dd60aee5982cb39251afd50b08881cc9611ad59032 0644"
  "system/lib/libstdc++.so 5308 f11ed0b4611d9c35e7e9b6f6cd390fb99507c1cc70a8528920d932aeaff16ca2 0644"
)
# Notices (PROVENANCE.md says where each comes from): compared only, never taken. The C library's
# four come from AOSP's bionic at android-4.4.4_r2, the others from the build's own notice file.
notices=(
  "NOTICE.libc 232884 ca5b0ccbc98bcc4a4f97ec73dd6ffeeda27de5ca7e49ad81dfc04729ec5dc53a"
  "NOTICE.libm 44321 04d431d8c33eb0fa98bbb0bf04bce47e6ba14f165db44aa05243dd1c05000dbf"
  "NOTICE.libdl 2029 a3679db44f9415fedb394a494e89b71910f859cbd74aa2830fb6cf8cb9d7a37a"
  "NOTICE.linker 7568 b1eed35bc14858ac9605c93b235a54b8638b95ba0bd6e339d0f3103b527c9649"
  "NOTICE.mksh 1070 7be60cda4eb780e81e49d3d9cdf24ce4019cd67d6b33f35db673c276aa5148d9"
  "NOTICE.toolbox 9803 e4e0cb79baaee22b6a4fa192372f350fb0e639e0a34f4f89c645741bd79c33a3"
  "NOTICE.system-core 10697 2795e4a65f538f356192e89a80837b726c23804112e5b51b17efa1144e3928a3"
  "NOTICE.libselinux 1036 a7c7610b17eeb0ab55e27f8e14994bc49c353867ba76ecc6fb2ca4f4e59131ba"
  "NOTICE.libstdc++ 3985 e7f09fc0f033e1187e3c9c01baadf1c6c7b26ca929939f30bca51e9fa9fde0dd"
)

if [[ ${1:-} == --take ]]; then
  take_recorded "$here" "${2:?--take needs a git directory of ArrayMy/CyanogenMod_11_kylepro}" "$commit" "${files[@]}"
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--take REPO_GIT_DIR]" >&2
  exit 2
fi

check_recorded "$here" "${files[@]}" "${notices[@]}"
echo "check: the ${#files[@]} platform files and ${#notices[@]} notices match their recorded sizes and digests"
