#!/usr/bin/env bash
# `kiv send` to a perch a `kiv join` holds against the C floor of that send
# (bench/tcp_send_reference.c: send's checks, the registry's row, the connection, the receiver
# checked, the frame and its confirmation), linked as kiv is (a static PIE with SQLite inside, so
# that neither pays for the dynamic loader), side by side in one run: the two benchmarks of
# bench/receive_bench.cc take turns (random interleaving of their runs), on disk ($TMPDIR,
# default /tmp) and in memory (/dev/shm, when it is a tmpfs). Prints each median and standard
# deviation and the ratio of the medians.
#
#   bench/send_floor.sh
#
# kiv is built as shipped (Release, in build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv_bench
work=$(mktemp -d /tmp/kiv-send-floor.XXXXXX)
trap 'rm -rf "$work"' EXIT
static_floor tcp_send_reference.c "$work/tcp_send_reference"
unset KIV LIVE

bench_places
for place in "${places[@]}"; do
  echo "== send to a joined perch, home in $place ($(stat -f -c %T "$place")), 200 runs each, ms"
  TMPDIR=$place KIV_SEND_REFERENCE=$work/tcp_send_reference "$build/kiv_bench" \
    --benchmark_filter='^BM_(kiv|floor)_send_to_joined_perch/' \
    --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null \
    >"$work/out.csv"
  # name,iterations,real_time,...: the aggregates of each benchmark's runs.
  awk -F, '$1 ~ /send_to_joined_perch/ {
      name = $1; gsub(/"/, "", name)
      who = name ~ /^BM_kiv/ ? "kiv" : "floor"
      if (name ~ /_median$/) median[who] = $3
      if (name ~ /_stddev$/) stddev[who] = $3
    }
    END {
      for (w = 0; w < 2; ++w) {
        who = w == 0 ? "kiv" : "floor"
        if (median[who] == "") { print "  no runs of " who; exit 1 }
        printf "  %-36s median %7.3f  stddev %7.3f\n",
          who == "kiv" ? "kiv send" : "tcp_send_reference (static)", median[who], stddev[who]
      }
      printf "  %-36s %7.3f  (goal <= 1.1)\n", "kiv send / floor", median["kiv"] / median["floor"]
    }' "$work/out.csv"
done
