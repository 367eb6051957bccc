#!/usr/bin/env bash
# join against its floor, side by side in one run: the frames per second one `kiv join` takes
# from 8 senders (each connecting, writing one frame and waiting for the confirmation), against
# the same senders and frames taken by bench/join_reference.c, a C receiver that stores with
# group commit (one transaction per batch of what has arrived). The two benchmarks of
# bench/receive_bench.cc take turns (random interleaving of their repetitions), on disk ($TMPDIR,
# default /tmp) and in memory (/dev/shm, when it is a tmpfs); prints each median, the lowest and
# highest repetition, and the ratio of the medians.
#
#   bench/join_floor.sh [REPETITIONS]     (default 5, of 3 s each)
#
# kiv is built as shipped (Release, in build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repetitions=${1:-5}
. "$root/bench/release_build.sh"
release_build kiv kiv_bench
work=$(mktemp -d /tmp/kiv-join-floor.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror "$root/bench/join_reference.c" \
  -o "$work/join_reference" -lsqlite3 -lpthread
unset KIV LIVE

bench_places
for place in "${places[@]}"; do
  echo "== frames per second from 8 senders, home in $place ($(stat -f -c %T "$place"))"
  TMPDIR=$place KIV_JOIN_REFERENCE=$work/join_reference "$build/kiv_bench" \
    --benchmark_filter='^BM_join(_reference)?_takes_frames' \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_format=csv 2>/dev/null >"$work/out.csv"
  # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...: a row
  # per repetition, then the aggregates; the repetitions give the spread.
  awk -F, '$1 ~ /takes_frames/ {
      name = $1; gsub(/"/, "", name)
      aggregate = name ~ /_(mean|median|stddev|cv)$/
      median = name ~ /_median$/
      sub(/\/.*/, "", name)
      if (median) rate[name] = $7
      if (!aggregate) {
        if (!(name in low) || $7 < low[name]) low[name] = $7
        if (!(name in high) || $7 > high[name]) high[name] = $7
        ++runs[name]
      }
    }
    END {
      for (name in rate) {
        printf "  %-40s %10.0f frames/s  (%d runs, %.0f - %.0f)\n", name, rate[name], runs[name],
          low[name], high[name]
      }
      kiv = rate["BM_join_takes_frames"]; floor = rate["BM_join_reference_takes_frames"]
      if (kiv > 0 && floor > 0) printf "  %-40s %10.2f  (goal >= 0.8)\n", "join / group-commit floor", kiv / floor
    }' "$work/out.csv"
done
