#!/usr/bin/env bash
# How many inputs a second one libFuzzer program runs on one core, alone.
#
#   tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER [RUNS [CORE]]
#
# Two figures, each libFuzzer's own average over its run: SECONDS from the
# committed seeds (tests/fuzz/corpus/FUZZER, copied, never written), then
# SECONDS more on the corpus that run grew, where a fuzzer spends its life.
# The input sequence is fixed (-seed=1). Finds nothing it reports: a crash or
# a sanitizer report is the fuzz runs' business (tools/fuzz.sh); one here
# only fails the measurement.
#
# A machine shared with other work moves one run's figure by half, so RUNS
# (1 unless given) measures the two figures that many times, each time from
# a new copy of the seeds, and prints every run and the median of each
# figure. CORE pins every run to that CPU (taskset), so that the runs do not
# move between cores; a busy core is the caller's to avoid.
set -uo pipefail
cd "$(dirname "$0")/.."

usage="usage: tools/fuzz-rate.sh FUZZ_BUILD_DIR SECONDS FUZZER [RUNS [CORE]]"
build=${1:?$usage}
seconds=${2:?$usage}
name=${3:?$usage}
runs=${4:-1}
core=${5:-}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-rate: SECONDS must be a whole number above 0, not '$seconds'" >&2; exit 1; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-rate: RUNS must be a whole number above 0, not '$runs'" >&2; exit 1; }
pin=()
if [ -n "$core" ]; then
    [[ "$core" =~ ^[0-9]+$ ]] || { echo "fuzz-rate: CORE must be a CPU number, not '$core'" >&2; exit 1; }
    taskset -c "$core" true 2>/dev/null || { echo "fuzz-rate: cannot run on CPU $core (taskset -c $core)" >&2; exit 1; }
    pin=(taskset -c "$core")
fi
program="$build/tests/fuzz/$name"
[ -x "$program" ] || { echo "fuzz-rate: $program is not built" >&2; exit 1; }

flags=()
if [ -f "tests/fuzz/$name.flags" ]; then
    read -r -a flags <<<"$(sed 's/#.*//' "tests/fuzz/$name.flags" | tr '\n' ' ')"
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT

# Prints "<executions a second> <executions>" of one run on the corpus.
run() {
    local log
    log=$("${pin[@]}" "$program" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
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

# The median of whole numbers (the lower middle one of an even count).
median() {
    printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"
}

where=""
[ -n "$core" ] && where=" on CPU $core"
label=""
fromSeeds=()
onGrown=()
for ((i = 1; i <= runs; i++)); do
    [ "$runs" -gt 1 ] && label=" (run $i of $runs$where)"
    rm -rf "${corpus:?}"/*
    cp "tests/fuzz/corpus/$name/"* "$corpus/"
    seeds=$(ls "$corpus" | wc -l)
    read -r rate count < <(run) || exit 1
    echo "fuzz-rate: $name: $rate executions a second ($count in ${seconds}s) from its $seeds seeds$label"
    fromSeeds+=("$rate")
    grown=$(ls "$corpus" | wc -l)
    read -r rate count < <(run) || exit 1
    echo "fuzz-rate: $name: $rate executions a second ($count in ${seconds}s) on the $grown inputs that run grew$label"
    onGrown+=("$rate")
done
if [ "$runs" -gt 1 ]; then
    echo "fuzz-rate: $name: median of $runs runs$where: $(median "${fromSeeds[@]}") executions a second from the seeds, $(median "${onGrown[@]}") on the grown corpus"
fi
