#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: it runs apt-get only when a package is missing, and stays quiet otherwise.
# Pass --bench to also install the optional peers the benchmarks compare against (orocos KDL).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libfcl-dev libccd-dev libtinyxml2-dev librapidxml-dev
  libgoogle-glog-dev libprotobuf-dev protobuf-compiler libjsoncpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(liborocos-kdl-dev libkdl-parser-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
