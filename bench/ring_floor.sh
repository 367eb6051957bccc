#!/usr/bin/env bash
# The ring against one live send and against the same-design C ring, side by side in one run:
# `kiv send` to a perch a `kiv join` holds; `kiv ring` to it, answered by a loop of `kiv inbox
# --wait` and `kiv send`; and bench/ring_reference.c ringing in kiv's place, answered by the same
# loop. Each ring from a perch nobody holds and (_from_joined) from one a join holds. The
# benchmarks of bench/receive_bench.cc take turns (random interleaving of their runs), on disk
# ($TMPDIR, default /tmp) and in memory (/dev/shm, when it is a tmpfs); prints each median and
# the ratios.
#
#   bench/ring_floor.sh
#
# kiv is built as shipped (Release, in build-release/); the C ring is linked as kiv is (a static
# PIE with SQLite inside), so that neither pays for the dynamic loader.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv_bench
work=$(mktemp -d /tmp/kiv-ring-floor.XXXXXX)
trap 'rm -rf "$work"' EXIT
static_floor ring_reference.c "$work/ring_reference"
unset KIV LIVE

bench_places
for place in "${places[@]}"; do
  echo "== ring and send, home in $place ($(stat -f -c %T "$place")), medians in ms"
  TMPDIR=$place KIV_RING_REFERENCE=$work/ring_reference "$build/kiv_bench" \
    --benchmark_filter='^BM_kiv_send_to_joined_perch/|^BM_kiv_ring_to_responder/(kiv|floor)' \
    --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null \
    >"$work/out.csv"
  # name,iterations,real_time,cpu_time,time_unit,...: the names' first two parts tell them
  # apart.
  awk -F, '$1 ~ /_median"$/ {
      name = $1; gsub(/"/, "", name); split(name, part, "/")
      ms[part[1] == "BM_kiv_send_to_joined_perch" ? "send" : part[2]] = $3
    }
    function row(label, key) {
      if (ms[key] > 0) printf "  %-40s %8.2f ms\n", label, ms[key]
    }
    function ratio(label, a, b, goal) {
      if (ms[a] > 0 && ms[b] > 0) printf "  %-40s %8.2f%s\n", label, ms[a] / ms[b], goal
    }
    END {
      row("kiv send to the joined perch", "send")
      row("kiv ring", "kiv")
      row("C ring", "floor")
      row("kiv ring from a joined perch", "kiv_from_joined")
      row("C ring from a joined perch", "floor_from_joined")
      ratio("kiv ring / send", "kiv", "send", "  (goal <= 3)")
      ratio("C ring / send", "floor", "send", "")
      ratio("kiv ring / C ring", "kiv", "floor", "")
      ratio("kiv ring / send, from a joined perch", "kiv_from_joined", "send", "  (goal <= 3)")
      ratio("C ring / send, from a joined perch", "floor_from_joined", "send", "")
      ratio("kiv ring / C ring, from a joined perch", "kiv_from_joined", "floor_from_joined", "")
    }' "$work/out.csv"
done
