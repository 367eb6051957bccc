#!/usr/bin/env bash
# A send through a hub on this machine, side by side in alternating runs: `kiv send` to a perch
# that a join of another home holds through the hub (KIV_HUB), `kiv send` to a perch a join of the
# same home holds (TCP, no hub), and bench/hub_publish_reference.c, the floor: one process that
# connects, publishes with a deduplication id and waits for the stream's acknowledgement. Then
# messages per second through the hub from 8 sending processes into 8 perches held by 8 joins.
#
#   bench/hub_floor.sh [ROUNDS]
#
# kiv is built as shipped (Release, in build-release/). Run it on cores of its own
# (taskset -c ...), and say what else ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv-hub
runs=${1:-200}
work=$(mktemp -d /tmp/kiv-hub-floor.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cc -std=c11 -O2 -Wall -Wextra -Werror "$root/bench/hub_publish_reference.c" -o "$work/floor" -lnats
unset KIV LIVE KIV_HUB KIV_HUB_CREDS

printf 'port: -1\nhost: 127.0.0.1\njetstream { store_dir: "%s" }\n' "$work/store" >"$work/hub.conf"
nats-server -c "$work/hub.conf" 2>"$work/hub.log" &
pids+=($!)
for _ in $(seq 100); do grep -q "Server is ready" "$work/hub.log" && break; sleep 0.1; done
port=$(sed -n 's/.*Listening for client connections on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/hub.log")
hub=nats://127.0.0.1:$port

# Starts a join of $2 in the home $1 (with the hub when $3 is "hub") and waits until it is ready.
join() {
  if [ "${3:-}" = hub ]; then
    QOR_HOME=$1 KIV_HUB=$hub COMPUTERNAME=$(basename "$1") "$build/kiv" join "$2" >/dev/null 2>&1 &
  else
    QOR_HOME=$1 "$build/kiv" join "$2" >/dev/null 2>&1 &
  fi
  pids+=($!)
  for _ in $(seq 200); do [ -e "$1/kivery/$2/ready" ] && return; sleep 0.05; done
  echo "the join of $2 in $1 is not ready" >&2
  exit 1
}
join "$work/laptop" bob hub
join "$work/desk" carol

echo "== a send, alternating runs, medians in ms, ratios to the floor"
# One environment for all three, so that no command pays for an `env` process the floor does not:
# with KIV_HUB set, the send to carol, whom a join of this home holds, goes here all the same.
QOR_HOME=$work/desk KIV_HUB=$hub python3 "$root/bench/alternate.py" --rounds "$runs" --warmup 20 \
  "JetStream publish with its ack (C)=$work/floor $hub kiv.msg.=.bob.= hi" \
  "kiv send through the hub=$build/kiv send bob hi" \
  "kiv send to a join of this home=$build/kiv send carol hi"
echo "  (goal: through the hub <= 1.5x the floor)"

echo "== 8 senders into 8 perches through the hub"
for i in $(seq 8); do join "$work/machine$i" "p$i" hub; done
per=${KIV_HUB_MESSAGES:-50}
start=$(date +%s.%N)
for i in $(seq 8); do
  (for n in $(seq "$per"); do
    QOR_HOME=$work/sender$i KIV_HUB=$hub "$build/kiv" send "p$i" "message $n" >/dev/null
  done) &
done
wait_senders() { for job in $(jobs -p); do
  case " ${pids[*]} " in *" $job "*) ;; *) wait "$job" ;; esac
done; }
wait_senders
for i in $(seq 8); do
  for _ in $(seq 600); do
    [ "$(sqlite3 "$work/machine$i/kivery/p$i/spool.db" 'SELECT COUNT(*) FROM messages')" -ge "$per" ] && break
    sleep 0.05
  done
done
end=$(date +%s.%N)
python3 -c "import sys; n=8*$per; s=$end-$start; print(f'  {n} messages in {s:.2f} s: {n/s:.0f} per second')"
