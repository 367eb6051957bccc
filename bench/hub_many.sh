#!/usr/bin/env bash
# Many perches on one hub: HOMES homes on this machine stand for as many machines, each with
# JOINS joins held at once through one local hub (50 x 20 = 1,000 perches by default, so 1,000
# `kiv join` processes and as many kiv-hub helpers). Prints the hub's memory (nats-server's RSS
# before the joins and with them all held), the keys in its buckets, its streams and consumers,
# its store's size on disk, the time to join them all, the hub's traffic and CPU while they only
# keep their presence fresh, the memory of the joins and helpers, a `kiv list` over them all and a
# send to one of them against the bare publish. Everything it starts is ended, and its homes and
# the hub's store are removed, when it ends.
#
#   bench/hub_many.sh [HOMES] [JOINS] [NODES]
#
# NODES 3 makes the hub a three-node JetStream cluster on this machine (the stream and buckets
# replicated on all three, every consumer a replicated one): the hub's figures are then each
# node's.
#
# kiv is built as shipped (Release, in build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv-hub
homes=${1:-50}
per=${2:-20}
nodes=${3:-1}
total=$((homes * per))

# A join and its helper took about 3 MB of memory of their own here (the programs' pages are
# shared): ask for 8 MB each, and leave a quarter of what is available to the rest of the machine.
available_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
if ((total * 8 > available_mb * 3 / 4)); then
  echo "hub_many.sh: $total joins may need $((total * 8)) MB; $available_mb MB are available" >&2
  exit 1
fi

work=$(mktemp -d /tmp/kiv-hub-many.XXXXXX)
joins=()
hubs=()
cleanup() {
  # Ended with SIGTERM, a join leaves in order: its presence goes, and its helper with it.
  if ((${#joins[@]})); then kill "${joins[@]}" 2>/dev/null || true; fi
  wait "${joins[@]}" 2>/dev/null || true
  if ((${#hubs[@]})); then kill "${hubs[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cc -std=c11 -O2 -Wall -Wextra -Werror "$root/bench/hub_publish_reference.c" -o "$work/floor" -lnats
unset KIV LIVE KIV_HUB KIV_HUB_CREDS

# The cluster's route ports are picked first, as each node names the others'.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
routes=()
if ((nodes > 1)); then for n in $(seq "$nodes"); do routes+=("$(free_port)"); done; fi
ports=()
monitors=()
for n in $(seq 0 $((nodes - 1))); do
  {
    printf 'server_name: n%d\nport: -1\nhost: 127.0.0.1\nhttp: "127.0.0.1:-1"\n' "$n"
    printf 'max_connections: %d\njetstream { store_dir: "%s" }\n' $((total + 100)) "$work/store$n"
    if ((nodes > 1)); then
      others=()
      for m in $(seq 0 $((nodes - 1))); do ((m == n)) || others+=("nats://127.0.0.1:${routes[m]}"); done
      printf 'cluster { name: kiv, listen: "127.0.0.1:%d", routes: [%s] }\n' "${routes[n]}" \
        "$(IFS=,; echo "${others[*]}")"
    fi
  } >"$work/hub$n.conf"
  nats-server -c "$work/hub$n.conf" 2>"$work/hub$n.log" &
  hubs+=($!)
done
hub=
for n in $(seq 0 $((nodes - 1))); do
  for _ in $(seq 100); do grep -q "Server is ready" "$work/hub$n.log" && break; sleep 0.1; done
  ports+=("$(sed -n 's/.*Listening for client connections on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/hub$n.log")")
  monitors+=("$(sed -n 's/.*Starting http monitor on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/hub$n.log")")
  hub=${hub:+$hub,}nats://127.0.0.1:${ports[n]}
done
rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
each_rss() { local out=() pid; for pid in "${hubs[@]}"; do out+=("$(rss_mb "$pid")"); done; echo "${out[*]}"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
varz() { curl -sf "http://127.0.0.1:${monitors[0]}/varz" | jq -r "$1"; }
if ((nodes > 1)); then
  # The cluster serves JetStream once its nodes have chosen a leader for its metadata.
  for _ in $(seq 200); do
    [ -n "$(curl -sf "http://127.0.0.1:${monitors[0]}/jsz" | jq -r '.meta_cluster.leader // empty')" ] && break
    sleep 0.1
  done
fi

echo "== $total perches: $homes homes as machines, $per joins each, through one hub of $nodes node(s)"
echo "  nats-server RSS, fresh                     $(each_rss) MB"

join() {
  QOR_HOME=$work/home$1 KIV_HUB=$hub COMPUTERNAME=machine$1 \
    "$build/kiv" join "p$1-$2" </dev/null >/dev/null 2>>"$work/joins.log" &
  joins+=($!)
}
start=$(date +%s.%N)
for i in $(seq "$homes"); do
  for j in $(seq "$per"); do
    join "$i" "$j"
  done
done
ready=0
for _ in $(seq 3000); do
  ready=$(find "$work" -path '*/kivery/*/ready' | wc -l)
  ((ready >= total)) && break
  sleep 0.1
done
end=$(date +%s.%N)
if ((ready < total)); then
  echo "only $ready of $total joins are ready; the first errors:" >&2
  head -5 "$work/joins.log" >&2
  exit 1
fi
python3 -c "print(f'  all {$total} joins ready after              {$end - $start:.1f} s')"

jsz=$(curl -sf "http://127.0.0.1:${monitors[0]}/jsz?streams=true&consumers=true")
stream() { jq -r --arg name "$1" ".account_details[].stream_detail[] | select(.name == \$name) | .state.$2" <<<"$jsz"; }
echo "  nats-server RSS, all held                  $(each_rss) MB"
connections=0
for m in "${monitors[@]}"; do
  connections=$((connections + $(curl -sf "http://127.0.0.1:$m/varz" | jq -r .connections)))
done
echo "  client connections                         $connections"
echo "  streams                                    $(jq -r '.streams' <<<"$jsz") ($(jq -r '[.account_details[].stream_detail[].name] | join(", ")' <<<"$jsz"))"
echo "  consumers                                  $(jq -r '.consumers' <<<"$jsz") (on the users' message streams: $(jq -r '[.account_details[].stream_detail[] | select(.name | startswith("KIV_MSG_")) | .state.consumer_count] | add' <<<"$jsz"))"
echo "  keys in KIV_DIRECTORY                      $(stream KV_KIV_DIRECTORY num_subjects)"
echo "  keys in KIV_PRESENCE                       $(stream KV_KIV_PRESENCE num_subjects)"
echo "  store on disk                              $(for n in $(seq 0 $((nodes - 1))); do du -sk "$work/store$n" | awk '{printf "%.1f MB ", $1 / 1024}'; done)"
echo "  JetStream's own count of its store         $(jq -r '.storage' <<<"$jsz") bytes"

# The joins' and helpers' own memory: what each process alone holds (shared pages split).
pss() {
  local sum=0 pid kb
  for pid in "$@"; do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo $((sum / 1024))
}
helpers=$(pgrep -d ' ' -P "$(IFS=,; echo "${joins[*]}")" || true)
echo "  kiv join processes, memory (PSS)           $(pss "${joins[@]}") MB in all"
# shellcheck disable=SC2086
echo "  kiv-hub helpers, memory (PSS)              $(pss $helpers) MB in all ($(wc -w <<<"$helpers") helpers)"

# What keeping every presence fresh costs the hub while nothing else happens.
window=${KIV_HUB_IDLE_SECONDS:-40}
in0=$(varz .in_msgs)
cpu0=(); for pid in "${hubs[@]}"; do cpu0+=("$(cpu_ticks "$pid")"); done
sleep "$window"
in1=$(varz .in_msgs)
cpu=()
for n in "${!hubs[@]}"; do
  cpu+=("$(python3 -c "print(f'{100 * ($(cpu_ticks "${hubs[n]}") - ${cpu0[n]}) / $(getconf CLK_TCK) / $window:.1f}')")")
done
python3 -c "print(f'  idle, over {$window} s: messages into the first node  {($in1 - $in0) / $window:.1f} per second')"
echo "  idle: nats-server CPU, % of a core          ${cpu[*]}"

echo "== kiv list over them all, and a send to one of them (alternating runs, medians)"
export QOR_HOME=$work/lister KIV_HUB=$hub
listed=$("$build/kiv" list --json | jq "(.online | length) + (.offline | length)")
echo "  kiv list shows $listed perches"
python3 "$root/bench/alternate.py" --rounds "${KIV_HUB_LIST_ROUNDS:-10}" --warmup 1 \
  "JetStream publish with its ack (C)=$work/floor $hub kiv.msg.=.p1-1.= hi" \
  "kiv list over all perches=$build/kiv list"
python3 "$root/bench/alternate.py" --rounds "${KIV_HUB_SEND_ROUNDS:-100}" --warmup 10 \
  "JetStream publish with its ack (C)=$work/floor $hub kiv.msg.=.p1-1.= hi" \
  "kiv send to one of them=$build/kiv send p$homes-$per hi"
