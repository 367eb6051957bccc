#!/usr/bin/env bash
# Durable syncs (fsync, fdatasync, sync_file_range, msync) per exchange, counted by process:
#   send      kiv send into a spool nobody holds
#   take      kiv inbox of one waiting message, from a perch nobody holds and from one a join holds
#   ring      kiv ring to a joined perch, answered by `kiv inbox --wait` and `kiv send
#             --in-reply-to`: the ringer, the responder's inbox, the answer's send and the
#             target's join, from a perch nobody holds and from one a join holds (whose join
#             then stores the answer); then the same with bench/ring_reference.c, the ring's
#             exchange as designed, ringing in kiv's place
# Each exchange runs RUNS times (default 3) and prints each run's counts, and for kiv's the count
# its design argues for, which every run must equal (the script says where one does not):
#   - a commit that must survive a crash syncs the write-ahead log once (a send's row, a join's
#     batch); a reader's commits (claims, waits, removals) need no durability and sync nothing;
#   - a connection that opens a spool no other connection holds makes the log anew, whose header
#     and directory SQLite syncs at its first commit (2), and as the last to close checkpoints the
#     log into the database and removes it, syncing both (2); a writing connection syncs the
#     log's directory at its first commit even when the log was there (1);
#   - so: send into a spool nobody holds 1 + 2 + 2 = 5; a take 0 where a join holds the perch,
#     else 2 + 2 = 4; a ring: the question's commit by the target's join (1), the answer's commit
#     with its directory sync (2) or, to a ringer a join holds, its join's commit (1), and the
#     ringer's own 4 where nobody holds its perch: 7, or 2 between two joined perches.
#
#   bench/syncs.sh [RUNS]
#
# The syncs are counted by strace -f on the system calls themselves: kiv links SQLite in, so a
# counter preloaded into libc would see only what goes through libc's wrappers by name, while the
# kernel sees every sync of every thread (join stores on a thread of its own). A join is counted
# by attaching to it for the exchange only, so its start is not counted. The counts do not depend
# on the file system; the home lives in $TMPDIR (default /tmp). kiv is built as shipped (Release,
# in build-release/) unless KIV_PROGRAM names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
"$root/scripts/deps" strace
. "$root/bench/release_build.sh"
release_kiv
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-syncs.XXXXXX")
joins=()
declare -A join_pids
cleanup() {
  for pid in "${joins[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset KIV LIVE
export QOR_HOME=$work/home
mkdir -p "$QOR_HOME/kivery"
traced='trace=fsync,fdatasync,sync_file_range,msync'

# The syncs in a trace of strace -f (a call split across threads is counted once).
syncs_in() {  # trace file
  grep -Ec '^[0-9]+ +(fsync|fdatasync|sync_file_range|msync)\(' "$1" || true
}

# Runs the command under strace; prints its syncs.
counted() {  # label, command...
  local label=$1
  shift
  strace -f -qq -e "$traced" -o "$work/$label.trace" "$@" >"$work/$label.out"
  syncs_in "$work/$label.trace"
}

join_perch() {  # id
  "$kiv" join "$1" >/dev/null 2>"$work/join-$1.err" &
  joins+=("$!")
  join_pids[$1]=$!
  for _ in $(seq 1 500); do
    [ -e "$QOR_HOME/kivery/$1/ready" ] && return 0
    sleep 0.01
  done
  echo "join $1 did not start" >&2
  cat "$work/join-$1.err" >&2
  return 1
}
join_pid() {  # id
  echo "${join_pids[$1]}"
}

# strace attached to a running process and all its threads, from when it is attached until
# detach is called; its count is then in $work/$label.trace.
attach() {  # label, pid
  strace -f -qq -e "$traced" -o "$work/$1.trace" -p "$2" &
  attached=$!
  # Attached once every thread of the process names a tracer.
  for _ in $(seq 1 500); do
    if ! grep -h '^TracerPid:' /proc/"$2"/task/*/status | grep -q 'TracerPid:[[:space:]]*0$'; then
      return 0
    fi
    sleep 0.01
  done
  echo "could not attach to $2" >&2
  return 1
}
detach() {
  kill -INT "$attached"
  wait "$attached" 2>/dev/null || true
}

echo "kiv: $kiv; syncs per exchange (fsync, fdatasync, sync_file_range, msync), one column per run"

row() {  # label, counts...
  local label=$1
  shift
  printf '  %-46s' "$label"
  printf ' %4s' "$@"
  printf '\n'
}
# A row of kiv's counts with the count argued for it.
argued_row() {  # label, argued, counts...
  local label=$1 argued=$2 count verdict="= argued $2"
  shift 2
  for count in "$@"; do
    if [ "$count" != "$argued" ]; then verdict="DIFFERS from the argued $argued"; fi
  done
  printf '  %-46s' "$label"
  printf ' %4s' "$@"
  printf '   %s\n' "$verdict"
}

# ---- send and take ----
sends=() takes=() held_takes=() held_joins=()
mkdir -p "$QOR_HOME/kivery/carol"
"$kiv" send --from a carol first >/dev/null
"$kiv" inbox carol >/dev/null
join_perch dave
for ((run = 1; run <= runs; ++run)); do
  sends+=("$(counted send "$kiv" send --from a carol hello)")
  takes+=("$(counted take "$kiv" inbox carol)")
  "$kiv" send --from a dave hello >/dev/null
  attach dave-join "$(join_pid dave)"
  held_takes+=("$(counted take-held "$kiv" inbox dave)")
  detach
  held_joins+=("$(syncs_in "$work/dave-join.trace")")
done
argued_row "kiv send, queued" 5 "${sends[@]}"
argued_row "kiv inbox, one message, perch nobody holds" 4 "${takes[@]}"
argued_row "kiv inbox, one message, perch a join holds" 0 "${held_takes[@]}"
argued_row "  its join meanwhile" 0 "${held_joins[@]}"

# ---- ring ----
join_perch bob
join_perch asker
# One exchange: the responder's inbox waits, the ring asks, the answer names the question.
ring_once() {  # ringer id; prints ringer inbox send join [ringer's join]
  local from=$1
  attach bob-join "$(join_pid bob)"
  local bob_strace=$attached asker_strace=
  if [ "$from" = asker ]; then
    attach asker-join "$(join_pid asker)"
    asker_strace=$attached
  fi
  strace -f -qq -e "$traced" -o "$work/inbox.trace" "$kiv" inbox bob --wait 30 --json \
    >"$work/inbox.out" &
  local inbox=$!
  # Waiting by then: it started, looked and went to sleep.
  sleep 0.3
  strace -f -qq -e "$traced" -o "$work/ring.trace" "$ringing" ring --from "$from" --timeout 10 bob \
    ping >"$work/ring.out" &
  local ring=$!
  wait "$inbox"
  local question
  question=$(sed -n 's/.*"message_id":"\([0-9a-f]*\)".*/\1/p' "$work/inbox.out")
  counted answer "$kiv" send --from bob --in-reply-to "$question" "$from" answer >/dev/null
  wait "$ring"
  grep -q answer "$work/ring.out" || {
    echo "the ring got no answer" >&2
    return 1
  }
  kill -INT "$bob_strace"
  wait "$bob_strace" 2>/dev/null || true
  local out="$(syncs_in "$work/ring.trace") $(syncs_in "$work/inbox.trace")"
  out+=" $(syncs_in "$work/answer.trace") $(syncs_in "$work/bob-join.trace")"
  if [ -n "$asker_strace" ]; then
    kill -INT "$asker_strace"
    wait "$asker_strace" 2>/dev/null || true
    out+=" $(syncs_in "$work/asker-join.trace")"
  fi
  echo "$out"
}
# The same-design C ring, for its counts beside kiv's.
cc -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror "$root/bench/ring_reference.c" \
  -o "$work/ring_reference" -lsqlite3
for ringing in "$kiv" "$work/ring_reference"; do
  for from in ringer asker; do
    # The ringer's perch is made by a first ring, so that no counted ring pays for making it.
    (
      "$kiv" inbox bob --wait 10 --json >"$work/first.out"
      q=$(sed -n 's/.*"message_id":"\([0-9a-f]*\)".*/\1/p' "$work/first.out")
      "$kiv" send --from bob --in-reply-to "$q" "$from" answer >/dev/null
    ) &
    responder=$!
    sleep 0.3
    "$kiv" ring --from "$from" --timeout 10 bob first >/dev/null 2>&1
    wait "$responder"
    ringer=() inbox=() answer=() join=() own=() total=()
    for ((run = 1; run <= runs; ++run)); do
      read -r -a c <<<"$(ring_once "$from")"
      ringer+=("${c[0]}") inbox+=("${c[1]}") answer+=("${c[2]}") join+=("${c[3]}")
      sum=$((c[0] + c[1] + c[2] + c[3]))
      if [ "$from" = asker ]; then
        own+=("${c[4]}")
        sum=$((sum + c[4]))
      fi
      total+=("$sum")
    done
    label="ring from a perch nobody holds"
    if [ "$from" = asker ]; then label="ring from a perch a join holds"; fi
    if [ "$ringing" != "$kiv" ]; then label+=", rung by the C ring"; fi
    echo "$label"
    row "  the ringer" "${ringer[@]}"
    row "  the responder's waiting inbox" "${inbox[@]}"
    row "  the answer's send" "${answer[@]}"
    row "  the target's join" "${join[@]}"
    if [ "$from" = asker ]; then row "  the ringer's join" "${own[@]}"; fi
    if [ "$ringing" = "$kiv" ]; then
      argued_row "  the whole ring" "$([ "$from" = asker ] && echo 2 || echo 7)" "${total[@]}"
    else
      row "  the whole ring" "${total[@]}"
    fi
  done
done
