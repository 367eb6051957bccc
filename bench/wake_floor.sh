#!/usr/bin/env bash
# The wake against its floor, side by side in one run: from `kiv send` returning to a waiting
# `kiv inbox --wait` returning with the message, against the same for bench/wake_reference.c
# (an inotify watch on the perch and a take in one transaction) in the inbox's place. Runs the
# wait benchmark of bench/receive_bench.cc with the reference as KIV_REFERENCE_PROGRAM.
#
#   bench/wake_floor.sh
#
# The home lives in $TMPDIR (default /tmp); TMPDIR=/dev/shm times it in memory. kiv is built as
# shipped (Release, in build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv_bench
work=$(mktemp -d /tmp/kiv-wake-floor.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror "$root/bench/wake_reference.c" \
  -o "$work/wake_reference" -lsqlite3
unset KIV LIVE
KIV_REFERENCE_PROGRAM=$work/wake_reference "$build/kiv_bench" \
  --benchmark_filter='send_wakes_waiting_inbox'
