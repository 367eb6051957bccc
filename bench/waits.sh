#!/usr/bin/env bash
# The waits side by side in one run: this tree's kiv against a reference kiv built from an
# earlier commit (REF, default 53a2ed8: the last one whose `inbox --wait` looked every 100 ms
# and whose ring looked every 50 ms). Runs the wait benchmarks of bench/receive_bench.cc, with
# one send to a joined perch to compare the ring with:
#   send_wakes_waiting_inbox  from `kiv send` returning to a waiting `kiv inbox --wait` returning
#   idle_waiting_inbox        wake-ups and CPU time per second of an inbox waiting for nothing
#   kiv_ring_to_responder     `kiv ring` answered by a loop of `kiv inbox --wait` + `kiv send`,
#                             from a perch nobody holds and (_from_joined) from one a join holds
#
#   bench/waits.sh [REF]
#
# The home lives in $TMPDIR (default /tmp); TMPDIR=/dev/shm times it in memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:-53a2ed8}
build=${KIV_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null

reference=$(mktemp -d /tmp/kiv-waits-reference.XXXXXX)
trap 'rm -rf "$reference"' EXIT
mkdir "$reference/src"
git -C "$root" archive "$ref" | tar -x -C "$reference/src"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$reference/src" -B "$reference/build" -G Ninja -DKIV_BENCH=OFF \
  -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" "${launcher[@]}" >/dev/null
cmake --build "$reference/build" --target kiv >&2

unset KIV LIVE
KIV_REFERENCE_PROGRAM=$reference/build/kiv "$build/kiv_bench" \
  --benchmark_filter='send_to_joined_perch|send_wakes_waiting_inbox|idle_waiting_inbox|kiv_ring_to_responder'
