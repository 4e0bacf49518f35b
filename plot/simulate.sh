#!/usr/bin/env bash
# `make plot`: the simulated board in real time with its serial port and its
# control port on TCP, and adcplot on both. Ctrl-C stops the two.
#
#   plot/simulate.sh BOARDSIM ADCPLOT ELF HTTP [BOARDSIM OPTIONS...]
# PLOT_ARGS in the environment go to adcplot (e.g. --csv log.csv).
set -euo pipefail

boardsim=$1 adcplot=$2 elf=$3 http=$4
shift 4
log=$(mktemp)
trap 'kill "$board" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$log"' EXIT

"$boardsim" --serial tcp:0 --control tcp:0 --pace realtime \
    --ain0 sine:0.5Hz:0.2V:3.1V --ain1 1.65V "$@" "$elf" 2> >(tee "$log" >&2) &
board=$!

port() { sed -n "s/^boardsim: $1 on 127\.0\.0\.1:\([0-9]*\)$/\1/p" "$log"; }
for _ in $(seq 100); do
    [ -n "$(port UART0)" ] && [ -n "$(port 'control port')" ] && break
    kill -0 "$board" 2>/dev/null || exit 2
    sleep 0.1
done
serial=$(port UART0) control=$(port 'control port')
[ -n "$serial" ] && [ -n "$control" ] || exit 2
# shellcheck disable=SC2086  # PLOT_ARGS is a list of options
"$adcplot" --tcp "127.0.0.1:$serial" --control "127.0.0.1:$control" --http "$http" ${PLOT_ARGS:-} || true
