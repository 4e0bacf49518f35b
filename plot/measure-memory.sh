#!/usr/bin/env bash
# adcplot's memory with a full hour buffered: an hour of the board's frames
# (480 a second, two channels) read from a capture, then the resident size,
# and how long the page's 1 h window and the whole hour as CSV take.
#
#   plot/measure-memory.sh [build/plot/adcplot]
set -euo pipefail
adcplot=${1:-build/plot/adcplot}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

frames=$((3600 * 480))
awk -v n="$frames" 'BEGIN { for (i = 0; i < n; i++)
    printf "AIN0: %d\r\nAIN1: %d\r\n", 2047 + int(2000 * sin(i / 76.39)), 1000 + i % 3000 }' >"$work/hour.txt"
"$adcplot" --file "$work/hour.txt" --http 127.0.0.1:0 2>"$work/err" &
pid=$!
url=
for _ in $(seq 100); do
    url=$(sed -n 's/^adcplot: plot on \(http:[^ ]*\)$/\1/p' "$work/err")
    [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || { cat "$work/err" >&2; exit 1; }
until curl -s "${url}api/status" | grep -q '"ended":true'; do sleep 0.2; done
status=$(curl -s "${url}api/status")
echo "frames buffered: $(echo "$status" | sed 's/.*"next":\([0-9]*\).*/\1/') of $frames"
grep -E '^Vm(RSS|HWM)' "/proc/$pid/status"
curl -s -o /dev/null -w 'a 1 h window (1300 columns of min/max): %{time_total} s\n' "${url}api/columns?dt=2.77&k0=0&k1=1300"
curl -s -o "$work/hour.csv" -w 'the whole hour as CSV: %{time_total} s, ' "${url}api/frames.csv?from=0&to=1e9"
echo "$(($(wc -l <"$work/hour.csv") - 1)) rows"
grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" | sed 's/^/after the CSV: /'
