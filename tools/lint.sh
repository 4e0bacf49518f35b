#!/usr/bin/env bash
# Static analysis: cppcheck and clang-tidy on the firmware and the simulator.
# Any finding fails.
#
#   tools/lint.sh TARGET_BUILD_DIR HOST_BUILD_DIR
#
# The firmware is analysed as the target sees it: clang-tidy reads the target
# build's compile database with the compiler switched to clang
# --target=arm-none-eabi (GCC-only switches such as -fcallgraph-info dropped),
# so the same defines, CPU flags and freestanding headers apply. The simulator
# uses the host build's database. Configuration: .clang-tidy and
# tools/cppcheck-suppressions.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: tools/lint.sh TARGET_BUILD_DIR HOST_BUILD_DIR}
host=${2:?usage: tools/lint.sh TARGET_BUILD_DIR HOST_BUILD_DIR}
work=$target/lint
mkdir -p "$work"
jobs=$(nproc)

firmware=(firmware/*.cpp)
mapfile -t simulator < <(find sim -name '*.cpp' | sort)

status=0

echo "lint: cppcheck"
cppcheck_common=(--quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++
    --enable=warning,style,performance,portability
    --suppressions-list=tools/cppcheck-suppressions.txt -j "$jobs")
cppcheck "${cppcheck_common[@]}" --platform=unix32 --cppcheck-build-dir="$work" \
    -I firmware -D__arm__ "${firmware[@]}" || status=1
if [ ${#simulator[@]} -gt 0 ]; then
    mkdir -p "$work/sim"
    cppcheck "${cppcheck_common[@]}" --platform=unix64 --cppcheck-build-dir="$work/sim" \
        -I sim "${simulator[@]}" || status=1
fi

echo "lint: clang-tidy (firmware for arm-none-eabi, simulator for the host)"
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
tidy() {
    # clang-tidy prints a count of suppressed warnings on stderr; keep findings only.
    local database=$1
    shift
    printf '%s\n' "$@" | xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$database" 2>/dev/null
}
output=$(tidy "$work" "${firmware[@]}"; [ ${#simulator[@]} -eq 0 ] || tidy "$host" "${simulator[@]}") || status=1
if [ -n "$output" ]; then
    echo "$output"
    status=1
fi

if [ "$status" -eq 0 ]; then
    echo "lint: no findings"
else
    echo "lint: findings above" >&2
fi
exit "$status"
