#!/usr/bin/env bash
# Static analysis: cppcheck and clang-tidy on the firmware, the simulator and adcplot.
# Any finding fails.
#
#   tools/lint.sh TARGET_BUILD_DIR HOST_BUILD_DIR [cppcheck|clang-tidy]...
#
# With no tool named, both run. JOBS (default: every core) files at a time.
#
# The firmware is analysed as the target sees it: clang-tidy reads the target
# build's compile database with the compiler switched to clang
# --target=arm-none-eabi (GCC-only switches such as -fcallgraph-info dropped),
# so the same defines, CPU flags and freestanding headers apply. The simulator
# uses the host build's database. Configuration: .clang-tidy and
# tools/cppcheck-suppressions.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

usage='usage: tools/lint.sh TARGET_BUILD_DIR HOST_BUILD_DIR [cppcheck|clang-tidy]...'
target=${1:?$usage}
host=${2:?$usage}
shift 2
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=(cppcheck clang-tidy)
jobs=${JOBS:-$(nproc)}

firmware=(firmware/*.cpp)
mapfile -t simulator < <(find sim plot -name '*.cpp' -not -path '*/node_modules/*' | sort)  # and adcplot

for database in "$target" "$host"; do
    if [ ! -f "$database/compile_commands.json" ]; then
        echo "lint: no $database/compile_commands.json: configure and build first" >&2
        exit 2
    fi
done

run_cppcheck() {
    local work=$target/lint
    mkdir -p "$work/sim"
    echo "lint: cppcheck, ${#firmware[@]} firmware and ${#simulator[@]} simulator files"
    local common=(--quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++
        --enable=warning,style,performance,portability
        --suppressions-list=tools/cppcheck-suppressions.txt -j "$jobs")
    local status=0
    cppcheck "${common[@]}" --platform=unix32 --cppcheck-build-dir="$work" \
        -I firmware -D__arm__ "${firmware[@]}" || status=1
    cppcheck "${common[@]}" --platform=unix64 --cppcheck-build-dir="$work/sim" \
        -I sim -I plot "${simulator[@]}" || status=1
    return "$status"
}

# One file: its findings, then its name, so the output reads as progress.
# A file that takes longer than TIDY_FILE_SECONDS fails on its own, named; the
# slowest takes about a minute on one core here. The whole run's time grows
# with the files over the cores (about 800 core-seconds), so the CTest
# timeout of the run is generous and this bound is what catches a hang.
TIDY_FILE_SECONDS=300
export TIDY_FILE_SECONDS
tidy_one() {
    local database=$1 file=$2 findings status=0
    # clang-tidy prints a count of suppressed warnings on stderr; keep findings only.
    findings=$(timeout "$TIDY_FILE_SECONDS" clang-tidy --quiet -p "$database" "$file" 2>/dev/null) || status=$?
    if [ "$status" -eq 124 ]; then
        echo "lint: clang-tidy $file: no verdict within $TIDY_FILE_SECONDS s"
        return 1
    elif [ "$status" -eq 0 ] && [ -z "$findings" ]; then
        echo "lint: clang-tidy $file: clean"
    else
        printf '%s\n' "$findings"
        echo "lint: clang-tidy $file: FINDINGS"
        return 1
    fi
}
export -f tidy_one

run_clang_tidy() {
    local work=$target/lint
    mkdir -p "$work"
    python3 - "$target/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, shlex, sys
gcc_only = ('-fcallgraph-info', '-fstack-usage')
entries = json.load(open(sys.argv[1]))
for entry in entries:
    words = shlex.split(entry['command'])
    words = ['clang++', '--target=arm-none-eabi'] + [
        w for w in words[1:] if not w.startswith(gcc_only)]
    entry['command'] = shlex.join(words)
json.dump(entries, open(sys.argv[2], 'w'), indent=1)
PY
    echo "lint: clang-tidy, firmware for arm-none-eabi, simulator for the host, $jobs at a time"
    local status=0
    {
        for file in "${firmware[@]}"; do printf '%s\0%s\0' "$work" "$file"; done
        for file in "${simulator[@]}"; do printf '%s\0%s\0' "$host" "$file"; done
    } | xargs -0 -n 2 -P "$jobs" bash -c 'tidy_one "$0" "$1"' || status=1
    return "$status"
}

status=0
for tool in "${tools[@]}"; do
    case $tool in
        cppcheck) run_cppcheck || status=1 ;;
        clang-tidy) run_clang_tidy || status=1 ;;
        *) echo "lint: unknown tool $tool; $usage" >&2; exit 2 ;;
    esac
done
if [ "$status" -eq 0 ]; then
    echo "lint: ${tools[*]}: no findings"
else
    echo "lint: ${tools[*]}: findings above" >&2
fi
exit "$status"
