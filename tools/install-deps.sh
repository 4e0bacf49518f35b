#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when one is
# missing. Safe to run every time: with everything present it does nothing.
set -euo pipefail

packages=(
    cmake make g++ git python3
    gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
    libgtest-dev libgmock-dev libbenchmark-dev
    libunicorn-dev libcli11-dev libcapstone-dev
    clang libclang-rt-14-dev clang-tidy cppcheck
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
