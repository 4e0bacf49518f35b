#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when one is
# missing. Safe to run every time: with everything present it does nothing.
#
#   ADCSTREAM_NO_DEPS=1   skip it: the tools come from elsewhere (another
#                         distribution, a container, a toolchain of your own)
#   tools/install-deps.sh bench
#                         also what `make bench` alone uses: QEMU (the board
#                         beside mps2-an386) and valgrind (host instructions)
#
# Without apt (dpkg-query and apt-get) it lists the packages to provide and
# stops. A package is added to the list below, one or a few to a line.
set -euo pipefail

[ "${ADCSTREAM_NO_DEPS:-0}" = 1 ] && exit 0

packages=(
    cmake make g++ git python3
    gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
    libgtest-dev libgmock-dev libbenchmark-dev
    libunicorn-dev libcli11-dev libcapstone-dev
    clang clang-tidy cppcheck
    libcpp-httplib-dev chromium
    gdb-multiarch
)
if [ "${1:-}" = bench ]; then
    packages+=(qemu-system-arm valgrind)
fi

# libFuzzer and the sanitizer runtime of the installed clang (libclang-rt-N-dev
# for clang N); empty while clang itself is still to be installed.
clang_runtime() {
    local major
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1) || true
    [ -n "$major" ] && echo "libclang-rt-$major-dev"
    return 0
}

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    {
        echo "install-deps: no apt here. Provide these (Debian names), with the clang"
        echo "runtime that matches your clang (libFuzzer, ASan, UBSan), then run again"
        echo "with ADCSTREAM_NO_DEPS=1:"
        echo "${packages[*]} libclang-rt-N-dev" | fold -s -w 72 | sed 's/^/    /'
    } >&2
    exit 1
fi

missing() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$package"
        fi
    done
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
updated=0
install() {
    echo "install-deps: installing $*"
    export DEBIAN_FRONTEND=noninteractive
    if [ "$updated" = 0 ]; then
        "${sudo[@]}" apt-get update -q
        updated=1
    fi
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "$@"
}

mapfile -t needed < <(missing "${packages[@]}" $(clang_runtime))
[ ${#needed[@]} -eq 0 ] || install "${needed[@]}"
# clang was among them: its runtime is known now.
mapfile -t needed < <(missing $(clang_runtime))
[ ${#needed[@]} -eq 0 ] || install "${needed[@]}"
