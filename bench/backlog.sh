#!/usr/bin/env bash
# A large backlog taken at once: `kiv inbox` (text and --json) against the one-transaction take
# in C (bench/take_reference.c) over 10,000 and 100,000 waiting messages of 100 bytes and a 1 GB
# spool (104,857 messages of 10 KB), each from the same spool file copied into place, the
# commands in turn in every round. Prints the median wall time and the largest peak resident
# memory of each, and the ratios to the reference.
#
#   bench/backlog.sh [RUNS [SIZE...]]
#     RUNS  rounds (default 5)
#     SIZE  10k, 100k or 1g (default: all three)
#
# The home lives in $TMPDIR (default /tmp); TMPDIR=/dev/shm times it in memory. kiv is built as
# shipped (Release, in build-release/) unless KIV_PROGRAM names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
sizes=("${@:2}")
if [ ${#sizes[@]} -eq 0 ]; then sizes=(10k 100k 1g); fi
"$root/scripts/deps" sqlite3 gcc time
. "$root/bench/release_build.sh"
release_kiv
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-backlog.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror "$root/bench/take_reference.c" \
  -o "$work/take_reference" -lsqlite3
unset KIV LIVE
export QOR_HOME=$work/home
perch=$QOR_HOME/kivery/p
mkdir -p "$perch"
echo "kiv: $kiv; home in $(stat -f -c %T "$work"); $runs rounds, median time, largest peak memory"

# A spool of COUNT waiting messages of LENGTH bytes, each with its ids, saved as the template.
fill() {  # count, length
  rm -f "$perch"/spool.db*
  "$kiv" send --from a p first >/dev/null
  "$kiv" inbox p >/dev/null  # the reading side's tables
  sqlite3 "$perch/spool.db" "
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
    INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
      SELECT 'sender', substr(printf('%0${2}d', i), 1, $2), strftime('%s', 'now'), 0, 0 FROM n;
    INSERT INTO message_refs (row_id, message_id, in_reply_to)
      SELECT id, lower(hex(randomblob(16))), '' FROM messages;
    COMMIT;" >/dev/null
  cp "$perch/spool.db" "$work/template.db"
}

# One timed take: the spool put back, written to disk, then the command; prints "seconds kB".
take() {  # command...
  rm -f "$perch"/spool.db*
  cp "$work/template.db" "$perch/spool.db"
  : >"$perch/.has-messages"
  sync
  local began ended
  began=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null
  ended=$(date +%s%N)
  echo "$(((ended - began) / 1000))e-6 $(cat "$work/peak")"
}

# Prints the median time and the largest peak of "seconds kB" lines.
summary() {  # "seconds kB" lines
  printf '%s\n' "$@" | sort -g | awk '
    { t[NR] = $1 + 0; if ($2 > peak) peak = $2 }
    END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), peak }'
}
row() {  # label, "seconds kB"
  awk -v label="$1" -v f="$2" 'BEGIN {
    split(f, x, " "); printf "  %-34s %9.3f s  peak %8.1f MB\n", label, x[1], x[2] / 1024 }'
}

for size in "${sizes[@]}"; do
  case $size in
    10k) count=10000 length=100 ;;
    100k) count=100000 length=100 ;;
    1g) count=104857 length=10240 ;;
    *) echo "unknown size: $size (10k, 100k, 1g)" >&2 && exit 2 ;;
  esac
  fill "$count" "$length"
  echo "== $count messages of $length bytes ($(du -h "$work/template.db" | cut -f1) spool)"
  text=() json=() reference=()
  for ((run = 1; run <= runs; ++run)); do
    text+=("$(take "$kiv" inbox p)")
    json+=("$(take "$kiv" inbox p --json)")
    reference+=("$(take "$work/take_reference" p)")
    # Each took all: nothing waits after it.
    [ "$(sqlite3 "$perch/spool.db" 'SELECT COUNT(*) FROM messages')" = 0 ] ||
      { echo "a take left messages" >&2 && exit 1; }
  done
  read -r t_text p_text <<<"$(summary "${text[@]}")"
  read -r t_json p_json <<<"$(summary "${json[@]}")"
  read -r t_ref p_ref <<<"$(summary "${reference[@]}")"
  row "kiv inbox" "$t_text $p_text"
  row "kiv inbox --json" "$t_json $p_json"
  row "take_reference" "$t_ref $p_ref"
  awk -v a="$t_text" -v b="$t_json" -v r="$t_ref" -v pa="$p_text" -v pb="$p_json" -v pr="$p_ref" 'BEGIN {
    printf "  %-34s %9.2f  memory %6.1f  (goal <= 2, memory < 64 MB)\n", "kiv inbox / reference", a / r, pa / pr
    printf "  %-34s %9.2f  memory %6.1f\n", "kiv inbox --json / reference", b / r, pb / pr
  }'
done
