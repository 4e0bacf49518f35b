#!/usr/bin/env bash
# Firmware coverage of the product's end-to-end runs: the product image on
# the simulated board with a few input sets, each run with --coverage into a
# tracefile of its own, merged with lcov -a, rendered as HTML by genhtml, and
# a per-file table of the lines of firmware/ that ran.
#
#   tools/coverage.sh BOARDSIM ELF OUT_DIR
#
# Writes OUT_DIR/runs/*.info (one a run), OUT_DIR/product.info (merged),
# OUT_DIR/firmware.info (firmware/ alone) and OUT_DIR/html/index.html.
set -euo pipefail
cd "$(dirname "$0")/.."

usage='usage: tools/coverage.sh BOARDSIM ELF OUT_DIR'
boardsim=${1:?$usage}
elf=${2:?$usage}
out=${3:?$usage}
for tool in lcov genhtml; do
    command -v "$tool" >/dev/null || { echo "coverage: $tool not found (Debian package lcov)" >&2; exit 1; }
done

# The inputs of the product's end-to-end runs: moving inputs, both ends of
# the scale, the CI step's fixed counts, noise, and a run cut short by
# --lines.
runs=(
    "moving --ain0 sine:1Hz:0.2V:3.1V --ain1 triangle:0.5Hz:0V:3.3V --duration 2s"
    "zero --ain0 0V --ain1 0V --duration 200ms"
    "full-scale --ain0 3.3V --ain1 4095 --duration 200ms"
    "ci-step --ain0 291 --ain1 2748 --expect AIN0:\x20291\r\n --expect AIN1:\x202748\r\n --timeout 1s"
    "noise --ain0 1.65V --ain1 square:5Hz:0V:3.3V --noise 40 --seed 7 --duration 1s"
    "lines --ain0 2048 --lines 3"
)

rm -rf "$out"
mkdir -p "$out/runs"
merge=()
for run in "${runs[@]}"; do
    read -r -a words <<<"$run"
    name=${words[0]}
    args=("${words[@]:1}")
    if ! "$boardsim" --pace fast --serial-out /dev/null --coverage "$out/runs/$name.info" "${args[@]}" "$elf"; then
        echo "coverage: the '$name' run failed: $boardsim ${args[*]} $elf" >&2
        exit 1
    fi
    merge+=(-a "$out/runs/$name.info")
done

lcov --quiet "${merge[@]}" -o "$out/product.info"
firmware=$(realpath firmware)
lcov --quiet --extract "$out/product.info" "$firmware/*" -o "$out/firmware.info"
genhtml --quiet --demangle-cpp --title "adcstream firmware: ${#runs[@]} board runs" \
    -o "$out/html" "$out/product.info"
echo "coverage: line coverage of firmware/ over ${#runs[@]} runs of the product image on the board"
lcov --list "$out/firmware.info"
echo "coverage: report in $out/html/index.html, tracefile $out/product.info"
