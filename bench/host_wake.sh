#!/usr/bin/env bash
# The wake of an idle agent session against the host's own prompt path, side by side: from
# `kiv send` returning to the woken session's model request reaching the model stand-in, against
# from a prompt typed into the same idle session (tmux send-keys Enter) to its model request;
# medians over RUNS runs of each, taken in turn. The real agent host of tests/host (scripts/deps
# installs it) runs interactive in a private tmux server against tests/host/model.mjs, with a
# HOME and a qor home of its own and no network but the stand-in.
#
#   bench/host_wake.sh [RUNS]    (default 7)
#
# Times are in milliseconds, as the stand-in stamps the requests. Between runs the session is
# left a second to stop and start its waiter. kiv is built as shipped (Release, in
# build-release/) unless KIV_PROGRAM names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/release_build.sh"
release_kiv
host=$root/tests/host/node_modules/.bin/claude
if [ ! -x "$host" ]; then
  echo "the agent host is not installed: run scripts/deps (npm ci in tests/host)" >&2
  exit 1
fi
runs=${1:-7}
work=$(mktemp -d /tmp/kiv-host-wake.XXXXXX)
socket=$work/tmux
model_pid=
host_pid=
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  [ -z "$model_pid" ] || kill "$model_pid" 2>/dev/null || true
  wait
  # The host goes on writing into its HOME for a moment after its terminal has gone.
  if [ -n "$host_pid" ]; then
    for _ in $(seq 500); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.01; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
unset TMUX KIV LIVE

project=$work/project
mkdir -p "$work/home" "$work/qor" "$project"
git init -q "$project"
log=$work/requests.log
: >"$log"
node "$root/tests/host/model.mjs" "$log" >"$work/port" &
model_pid=$!
for _ in $(seq 500); do [ -s "$work/port" ] && break; sleep 0.01; done
key=sk-ant-stand-in-0123456789abcdef
vars=(PATH="$PATH" HOME="$work/home" QOR_HOME="$work/qor" LANG=C.UTF-8 TERM=xterm-256color
  TMPDIR="$work" ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/port")" ANTHROPIC_API_KEY=$key
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1
  CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1 ENABLE_TOOL_SEARCH=false)
(cd "$project" && env -i "${vars[@]}" "$kiv" setup >/dev/null)
# What the host records once a person has trusted the workspace, approved the project's MCP
# server and the key.
echo '{"enabledMcpjsonServers":["kiv"]}' >"$project/.claude/settings.local.json"
printf '{"hasCompletedOnboarding":true,"customApiKeyResponses":{"approved":["%s"],"rejected":[]},"projects":{"%s":{"hasTrustDialogAccepted":true}}}' \
  "${key: -20}" "$project" >"$work/home/.claude.json"

command="exec env -i"
for v in "${vars[@]}"; do command+=" $(printf '%q' "$v")"; done
command+=" $(printf '%q' "$host") --permission-mode default"
tmux -S "$socket" -f /dev/null new-session -d -x 160 -y 50 -c "$project" "$command"
host_pid=$(tmux -S "$socket" display-message -p '#{pane_pid}')
screen() { tmux -S "$socket" capture-pane -p; }

# Waits (up to 30 s) for `$@` to hold.
until_true() {
  for _ in $(seq 3000); do "$@" && return 0; sleep 0.01; done
  echo "gave up waiting for: $*" >&2
  screen >&2
  exit 1
}
logged() { grep -q "$1" "$log"; }
shows() { screen | grep -q "$1"; }
# The stand-in's time for the first request whose turn carries `$1`.
request_at() { grep -m1 "$1" "$log" | sed 's/^{"at":\([0-9]*\).*/\1/'; }
now_ms() { date +%s%3N; }

until_true shows "Claude Code v"
tmux -S "$socket" send-keys -l "start"
until_true shows "start"
tmux -S "$socket" send-keys Enter
until_true logged '"text":".*start'
id=$(env -i "${vars[@]}" "$kiv" who --json | sed -n 's/.*"online":\[{"id":"\([^"]*\)".*/\1/p')
[ -n "$id" ] || { echo "the session has no perch online" >&2; exit 1; }

wakes=()
prompts=()
for i in $(seq "$runs"); do
  sleep 1
  env -i "${vars[@]}" "$kiv" send --from bench "$id" "wake-$i" >/dev/null
  sent=$(now_ms)
  until_true logged "wake-$i"
  wakes+=($(($(request_at "wake-$i") - sent)))

  sleep 1
  tmux -S "$socket" send-keys -l "prompt-$i"
  until_true shows "prompt-$i"
  typed=$(now_ms)
  tmux -S "$socket" send-keys Enter
  until_true logged "prompt-$i"
  prompts+=($(($(request_at "prompt-$i") - typed)))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
wake=$(median "${wakes[@]}")
prompt=$(median "${prompts[@]}")
echo "agent host $("$host" --version 2>/dev/null | head -1), $runs runs each, milliseconds to the model request"
printf '%-44s %8s   %s\n' "path" "median" "each run"
printf '%-44s %8s   %s\n' "kiv send to the idle session (woken)" "$wake" "${wakes[*]}"
printf '%-44s %8s   %s\n' "a prompt typed into the idle session" "$prompt" "${prompts[*]}"
awk -v w="$wake" -v p="$prompt" 'BEGIN { if (p > 0) printf "wake / typed prompt: %.2fx\n", w / p }'
