#!/usr/bin/env bash
# A hub far away: the same as on this machine, but every client's connection to it passes through
# bench/delay_proxy.py, which holds each way DELAY_MS (5 by default: a 10 ms round trip). JOINS
# perches (100 by default, 20 to a home as machines) are joined directly, and then, in
# alternating runs through the proxy: the bare JetStream publish with its acknowledgement (the
# floor), `kiv send` to one of the perches and `kiv list` over them all. Each request of kiv's
# costs one round trip: a send's read of the perch's presence beside the floor's handshake and
# publish, and one read per perch for the list.
#
#   bench/hub_far.sh [DELAY_MS] [JOINS]
#
# kiv is built as shipped (Release, in build-release/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_build kiv kiv-hub
delay=${1:-5}
total=${2:-100}
work=$(mktemp -d /tmp/kiv-hub-far.XXXXXX)
pids=()
cleanup() {
  if ((${#pids[@]})); then kill "${pids[@]}" 2>/dev/null || true; fi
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
near=nats://127.0.0.1:$port

for n in $(seq 0 $((total - 1))); do
  home=$work/home$((n / 20))
  QOR_HOME=$home KIV_HUB=$near COMPUTERNAME=$(basename "$home") \
    "$build/kiv" join "p$n" </dev/null >/dev/null 2>>"$work/joins.log" &
  pids+=($!)
done
for _ in $(seq 600); do
  (($(find "$work" -path '*/kivery/*/ready' | wc -l) >= total)) && break
  sleep 0.1
done
if (($(find "$work" -path '*/kivery/*/ready' | wc -l) < total)); then
  echo "not all $total joins are ready:" >&2
  head -5 "$work/joins.log" >&2
  exit 1
fi

# A free port for the proxy: one the system gives, let go at once.
proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/bench/delay_proxy.py" "$proxy_port" "$port" "$delay" &
pids+=($!)
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $proxy_port)).close()" 2>/dev/null && break
  sleep 0.1
done
export QOR_HOME=$work/sender KIV_HUB=nats://127.0.0.1:$proxy_port
echo "== $total perches through a hub $((2 * delay)) ms away (a round trip), alternating runs, medians"
python3 "$root/bench/alternate.py" --rounds "${KIV_HUB_FAR_ROUNDS:-30}" --warmup 2 \
  "JetStream publish with its ack (C)=$work/floor $KIV_HUB kiv.msg.=.p0.= hi" \
  "kiv send to one of them=$build/kiv send p$((total - 1)) hi" \
  "kiv list over them all=$build/kiv list"
