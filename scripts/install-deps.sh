#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the simulated device need.
# Idempotent: packages already present are not fetched again, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev rapidjson-dev android-libboringssl-dev libssl-dev
  python3 python3-jsonschema
  adb # the operator's command, tools/adb/ota-preflight-adb, drives Debian's adb client
  iproute2 util-linux strace attr
)
packages+=("$@")

source "$(dirname "$0")/missing-packages.sh"
missing_packages "${packages[@]}"
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
