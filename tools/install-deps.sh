#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when one is
# missing. Safe to run every time: with everything present it does nothing.
#
#   ADCSTREAM_NO_DEPS=1   skip it: the tools come from elsewhere (another
#                         distribution, a container, a toolchain of your own)
#   ADCSTREAM_DEPS_WAIT=S how long to wait for another package install that
#                         holds the package manager's lock (default 900 s)
#   tools/install-deps.sh bench
#                         also what `make bench` alone uses: QEMU (the board
#                         beside mps2-an386) and valgrind (host instructions)
#
# When another install holds the lock (a second `make` in another terminal,
# an unattended upgrade), it says so and waits for it, then goes on.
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
    gdb-multiarch socat
    libdw-dev lcov
    sigrok-cli gtkwave xvfb xauth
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
wait_limit=${ADCSTREAM_DEPS_WAIT:-900}
case $wait_limit in '' | *[!0-9]*)
    echo "install-deps: ADCSTREAM_DEPS_WAIT must be a whole number of seconds, not '$wait_limit'" >&2
    exit 2 ;;
esac
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# apt-get with these arguments; while another install holds the lock (apt-get
# fails with 100 and names the lock), says so once and tries again each second,
# up to wait_limit seconds.
apt_get() {
    local waited=0 status
    while :; do
        status=0
        "${sudo[@]}" apt-get "$@" 2>"$errors" || status=$?
        if [ "$status" -ne 100 ] ||
            ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$errors"; then
            cat "$errors" >&2
            return "$status"
        fi
        if [ "$waited" -ge "$wait_limit" ]; then
            cat "$errors" >&2
            echo "install-deps: another package install still holds the package manager's lock" \
                 "after ${wait_limit} s; run this again once it has finished" >&2
            return "$status"
        fi
        [ "$waited" -gt 0 ] ||
            echo "install-deps: another package install is running (the package manager's lock" \
                 "is held); waiting for it to finish (up to ${wait_limit} s)" >&2
        sleep 1
        waited=$((waited + 1))
    done
}

updated=0
install() {
    echo "install-deps: installing $*"
    export DEBIAN_FRONTEND=noninteractive
    if [ "$updated" = 0 ]; then
        apt_get update -q
        updated=1
    fi
    apt_get install -y -q --no-install-recommends "$@"
}

mapfile -t needed < <(missing "${packages[@]}" $(clang_runtime))
[ ${#needed[@]} -eq 0 ] || install "${needed[@]}"
# clang was among them: its runtime is known now.
mapfile -t needed < <(missing $(clang_runtime))
[ ${#needed[@]} -eq 0 ] || install "${needed[@]}"
