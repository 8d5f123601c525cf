#!/usr/bin/env bash
# Process-level figures of the running application against the simulated Mac, under an Xvfb of its own,
# as root in a private mount namespace (fresh tmpfs over /var/run and /tmp):
#   - start: from starting Kaltro to its status strip mapped with the first image, over RUNS starts;
#   - idle cost: CPU use and resident memory of one Kaltro with its panel closed, sampled once a
#     second over SECONDS.
#   sudo bash Bench/Kaltro/process-bench.sh [BUILD-DIR] [RUNS] [SECONDS]   (default build/release 10 60)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-10}
seconds=${3:-60}

if [ "$(id -u)" != 0 ]; then
    echo "process-bench.sh: the simulated Mac serves on a fixed path; start it with sudo" >&2
    exit 1
fi
if [ "${OSTREL_BENCH_SANDBOXED:-}" != 1 ]; then
    exec unshare --mount --propagation private env OSTREL_BENCH_SANDBOXED=1 "$0" "$build" "$runs" "$seconds"
fi
case "$build/" in /tmp/* | /var/run/* | /run/*) echo "process-bench.sh: keep the build outside /tmp and /run" >&2; exit 1 ;; esac
for folder in /var/run /tmp; do mount -t tmpfs -o mode=0755 tmpfs "$(realpath "$folder")"; done
chmod 1777 /tmp

"$build/Simulator/ostrel-machine" --profile mac14-5 2>/tmp/machine.log &
machine=$!
mkfifo /tmp/display
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac 3>/tmp/display >/dev/null 2>&1 &
xvfb=$!
read -r number </tmp/display
export DISPLAY=":$number" QT_QPA_PLATFORM=xcb OSTREL_STATUS_ITEM=strip HOME=/tmp/bench-home
mkdir -p "$HOME"
trap 'kill $xvfb $machine 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S /var/run/com.morvatek.ostrel.machine ] && break; sleep 0.1; done

kaltro="$build/Bundle/Ostrel.app/Contents/MacOS/Kaltro"
mapped() { xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; }

starts=()
for _ in $(seq "$runs"); do
    begin=$(date +%s%N)
    "$kaltro" >/tmp/kaltro.log 2>&1 &
    pid=$!
    until mapped "$pid"; do sleep 0.005; done
    starts+=($((($(date +%s%N) - begin) / 1000000)))
    kill -TERM "$pid" && wait "$pid" || true
done
printf 'start to strip shown (ms): %s\n' "${starts[*]}"
printf '%s\n' "${starts[@]}" | sort -n | awk '{a[NR]=$1} END {printf "  median %d ms, min %d ms, max %d ms\n", a[int((NR+1)/2)], a[1], a[NR]}'

"$kaltro" >/tmp/kaltro.log 2>&1 &
pid=$!
until mapped "$pid"; do sleep 0.01; done
sleep 5 # past the start-up work
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
first=$(cpu)
samples=()
for _ in $(seq "$seconds"); do
    sleep 1
    samples+=("$(rss)")
done
used=$(($(cpu) - first))
kill -TERM "$pid" && wait "$pid" || true
awk -v used="$used" -v ticks="$ticks" -v seconds="$seconds" 'BEGIN {
    printf "CPU over %d s: %.2f %% of one core\n", seconds, 100 * used / ticks / seconds }'
printf '%s\n' "${samples[@]}" | awk '{s += $1; if ($1 > m) m = $1; if (!n || $1 < l) l = $1; n++}
    END {printf "resident memory (KiB): mean %d, min %d, max %d over %d samples\n", s / n, l, m, n}'
