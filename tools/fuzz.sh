#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time, all at once.
#
#   tools/fuzz.sh FUZZ_BUILD_DIR SECONDS [FUZZER...]
#
# Each fuzzer starts from its committed seeds (tests/fuzz/corpus/NAME, never
# written) and keeps what it finds in FUZZ_BUILD_DIR/work/NAME, so longer
# runs pick up where the last one stopped. A crash, leak, sanitizer report or
# timeout leaves its input in FUZZ_BUILD_DIR/artifacts/NAME-* and fails the run.
# A clean run's one-line result is also in FUZZ_BUILD_DIR/logs/NAME.result.
# A fuzzer's own libFuzzer flags, if it needs any, are in
# tests/fuzz/NAME.flags, one per line ('#' starts a comment).
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: tools/fuzz.sh FUZZ_BUILD_DIR SECONDS [FUZZER...]}
seconds=${2:?usage: tools/fuzz.sh FUZZ_BUILD_DIR SECONDS [FUZZER...]}
shift 2
fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
    for seeds in tests/fuzz/corpus/*/; do
        name=$(basename "$seeds")
        [ -x "$build/tests/fuzz/$name" ] && fuzzers+=("$name")
    done
fi
[ ${#fuzzers[@]} -gt 0 ] || { echo "fuzz: no fuzzers built in $build" >&2; exit 1; }

mkdir -p "$build/artifacts" "$build/logs"
for name in "${fuzzers[@]}"; do rm -f "$build/logs/$name.result"; done
echo "fuzz: ${fuzzers[*]} for ${seconds}s, all at once; logs in $build/logs"
pids=()
for name in "${fuzzers[@]}"; do
    mkdir -p "$build/work/$name"
    flags=()
    if [ -f "tests/fuzz/$name.flags" ]; then
        read -r -a flags <<<"$(sed 's/#.*//' "tests/fuzz/$name.flags" | tr '\n' ' ')"
    fi
    # -timeout: one input running this long is a hang; -rss_limit_mb: memory.
    "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${flags[@]}" \
        "$build/work/$name" "tests/fuzz/corpus/$name" \
        >"$build/logs/$name.log" 2>&1 &
    pids+=($!)
done

passed=0
failed=0
for i in "${!fuzzers[@]}"; do
    name=${fuzzers[$i]}
    log="$build/logs/$name.log"
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        corpus=$(ls "$build/work/$name" | wc -l)
        echo "fuzz: $name: ${runs:-?} executions in ${seconds}s, no findings (work corpus: $corpus inputs)" |
            tee "$build/logs/$name.result"
    else
        failed=$((failed + 1))
        echo "fuzz: $name FAILED; log $log, reproducer:"
        ls "$build/artifacts/$name-"* 2>/dev/null
        grep -E -m 20 -A 12 'ERROR|SUMMARY|fuzz_[a-z]+: ' "$log" | head -60
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
