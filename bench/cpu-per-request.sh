#!/bin/sh
# Server CPU time per request (user + system, from perf's task-clock of the
# server process) for SET, GET and XADD at depths 1 and 32, for one or more
# server binaries measured in turn (A B A B ...), so that a shared or noisy
# machine still gives comparable figures: other load slows the benchmark
# but barely changes what the server spends per request.
#
#   bench/cpu-per-request.sh [-r rounds] server-a [server-b ...]
#
# The server runs on CPU 0 and the load generator (build/release's
# zolva-benchmark, or $ZOLVA_BENCHMARK) on CPU 1. Prints one line per
# binary, test and depth with the µs per request of each round and their
# median.
set -eu
rounds=3
if [ "${1:-}" = "-r" ]; then rounds=$2; shift 2; fi
[ $# -ge 1 ] || { sed -n '2,13p' "$0"; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
bench=${ZOLVA_BENCHMARK:-$here/build/release/src/zolva-benchmark}
port=${PORT:-16399}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

measure() { # pid n depth args... -> prints µs per request
    pid=$1 n=$2 depth=$3
    shift 3
    perf stat -x, -e task-clock -p "$pid" -o "$out/perf" -- \
        taskset -c 1 "$bench" -p "$port" -q -c 50 -n "$n" -P "$depth" "$@" >/dev/null
    awk -F, -v n="$n" '$3 ~ /task-clock/ { printf "%.3f", $1 * 1000 / n }' "$out/perf"
}

for r in $(seq "$rounds"); do
    for bin in "$@"; do
        for depth in 1 32; do
            n=$([ "$depth" = 1 ] && echo 200000 || echo 2000000)
            taskset -c 0 "$bin" --port "$port" --save '' --appendonly no --dir "$out" >/dev/null 2>&1 &
            pid=$!
            until "$bench" -p "$port" -q -c 1 -n 1 -t ping_mbulk >/dev/null 2>&1; do sleep 0.1; done
            echo "$bin set $depth $(measure $pid $n $depth -r 100000 -t set)" >>"$out/results"
            echo "$bin get $depth $(measure $pid $n $depth -r 100000 -t get)" >>"$out/results"
            echo "$bin xadd $depth $(measure $pid $n $depth -- XADD mystream '*' f v)" >>"$out/results"
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        done
    done
done

# binary test depth: rounds..., median
sort -k1,1 -k3,3n -k2,2 -s "$out/results" | awk '
    { key = $1 " " $2 " " $3; if (key != last && last != "") flush(); last = key; v[++k] = $4 }
    function flush(   i, j, t, line) {
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
        line = last ":"; for (i = 1; i <= k; i++) line = line " " v[i]
        print line "  median " v[int((k + 1) / 2)] " us/request"; k = 0
    }
    END { if (last != "") flush() }'
