#!/usr/bin/env bash
# How many inputs a second one libFuzzer program runs on one core, alone.
#
#   tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER
#
# Two figures, each libFuzzer's own average over its run: SECONDS from the
# committed seeds (tests/fuzz/corpus/FUZZER, copied, never written), then
# SECONDS more on the corpus that run grew, where a fuzzer spends its life.
# The input sequence is fixed (-seed=1). Finds nothing it reports: a crash or
# a sanitizer report is the fuzz runs' business (tools/fuzz.sh); one here
# only fails the measurement.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER}
seconds=${2:?usage: tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER}
name=${3:?usage: tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-rate: SECONDS must be a whole number above 0, not '$seconds'" >&2; exit 1; }
program="$build/tests/fuzz/$name"
[ -x "$program" ] || { echo "fuzz-rate: $program is not built" >&2; exit 1; }

flags=()
if [ -f "tests/fuzz/$name.flags" ]; then
    read -r -a flags <<<"$(sed 's/#.*//' "tests/fuzz/$name.flags" | tr '\n' ' ')"
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "tests/fuzz/corpus/$name/"* "$corpus/"

# Prints "<executions a second> <executions>" of one run on the corpus.
run() {
    local log
    log=$("$program" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "${flags[@]}" "$corpus" 2>&1) || {
        echo "fuzz-rate: $name failed:" >&2
        grep -E -m 20 -A 12 'ERROR|SUMMARY|fuzz_[a-z]+: ' <<<"$log" >&2
        return 1
    }
    local rate runs
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' <<<"$log" | tail -1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' <<<"$log" | tail -1)
    echo "${rate:-?} ${runs:-?}"
}

seeds=$(ls "$corpus" | wc -l)
read -r rate runs < <(run) || exit 1
echo "fuzz-rate: $name: $rate executions a second ($runs in ${seconds}s) from its $seeds seeds"
grown=$(ls "$corpus" | wc -l)
read -r rate runs < <(run) || exit 1
echo "fuzz-rate: $name: $rate executions a second ($runs in ${seconds}s) on the $grown inputs that run grew"
