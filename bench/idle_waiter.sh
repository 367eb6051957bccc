#!/usr/bin/env bash
# What `kiv hook idle` costs while the session is idle: once it has settled into its wait, over
# SECONDS (default 60) it should wake up never and make no system call.
#
#   bench/idle_waiter.sh [SECONDS]
#
# A perch with its session cache line, a `sleep` standing for the host's process (CLAUDE_PID)
# and the waiter on the session's stop event. Once the waiter holds its lock and has had a second
# to settle, two windows of SECONDS each:
#   wake-ups   the context switches of every thread of the waiter (voluntary and not, from
#              /proc/PID/task/*/status) at the start and at the end of the window, untraced
#   calls      the system calls of every thread, by strace -f attached for the window; attaching
#              interrupts the call each thread is blocked in, which the kernel restarts
#              (restart_syscall): those are strace's own and are counted apart
# Then a message is sent, and the waiter must hand it over (exit status 2), so that the window
# measured a waiter that was waiting. The home lives in $TMPDIR (default /tmp). kiv is built as
# shipped (Release, in build-release/) unless KIV_PROGRAM names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/deps" strace
. "$root/bench/release_build.sh"
release_kiv
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-idle.XXXXXX")
host=
waiter=
cleanup() {
  for pid in $waiter $host; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset KIV LIVE
export QOR_HOME=$work/home
export CLAUDE_CODE_SESSION_ATTENDED=1
mkdir -p "$QOR_HOME/kivery/alice"
printf '5e55\talice\n' >"$QOR_HOME/kivery/.session-cache"

sleep $((seconds * 4 + 60)) &
host=$!
printf '{"session_id":"5e55","hook_event_name":"Stop","stop_hook_active":false}' >"$work/event"
CLAUDE_PID=$host "$kiv" hook idle <"$work/event" 2>"$work/waiter.err" &
waiter=$!

# Settled: its lock held (the lock's directory there, and its thread watching the host started),
# then a second more.
for _ in $(seq 1 500); do
  [ -d "$QOR_HOME/kivery/alice/.waiter" ] && [ "$(ls "/proc/$waiter/task" | wc -l)" -ge 2 ] && break
  sleep 0.01
done
[ -d "$QOR_HOME/kivery/alice/.waiter" ] || { echo "the waiter did not start" >&2; exit 1; }
sleep 1
threads=$(ls "/proc/$waiter/task" | wc -l)

switches() {  # the context switches of every thread of the waiter, summed
  cat /proc/"$waiter"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { print n }'
}
before=$(switches)
sleep "$seconds"
after=$(switches)
echo "threads: $threads"
echo "wake-ups over ${seconds} s: $((after - before)) context switches ($before before, $after after)"

tids=$(ls "/proc/$waiter/task" | sed 's/^/-p /' | tr '\n' ' ')
# shellcheck disable=SC2086
timeout -s INT "$seconds" strace -f -qq $tids -o "$work/calls.trace" 2>/dev/null || true
restarts=$(grep -c 'restart_syscall' "$work/calls.trace" || true)
calls=$(grep -Evc 'restart_syscall|\+\+\+|---' "$work/calls.trace" || true)
echo "system calls over ${seconds} s: $calls (besides $restarts restart_syscall of the attach)"
if [ "$calls" -gt 0 ]; then sed 's/^/  /' "$work/calls.trace" | grep -v restart_syscall | head -20; fi

"$kiv" send --from bob alice "are you there?" >/dev/null
status=0
wait "$waiter" || status=$?
waiter=
if [ "$status" -ne 2 ] || ! grep -q 'are you there?' "$work/waiter.err"; then
  echo "the waiter did not hand the message over (exit status $status)" >&2
  cat "$work/waiter.err" >&2
  exit 1
fi
echo "then a message: handed over, exit status 2"
