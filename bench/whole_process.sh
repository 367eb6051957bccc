#!/usr/bin/env bash
# Whole-process benchmark: kiv as hooks and scripts run it, from start to exit, timed by
# hyperfine side by side with what the same work costs without kiv:
#   send     kiv send into an existing spool (target not live) | send_reference, linked against
#            the shared SQLite and glibc and linked whole as kiv is | the sqlite3 shell
#   version  kiv --version | /bin/true
#   list     kiv list over 1,000 and 2,000 perches | list_reference
#   doctor   kiv doctor over 1,000 perches and a seed with 20 worktrees; its git time against the
#            same git commands run back to back by a shell script
# The reference programs (bench/*_reference.c) do only the file and SQLite work the command must
# do, in C against the system SQLite. Prints each median and the ratios.
#
#   bench/whole_process.sh [RUNS [SECTION...]]
#     RUNS     runs per command (default 30)
#     SECTION  send, version, list or doctor (default: all four, in that order)
#
# kiv is built as shipped (Release, in build-release/) unless KIV_PROGRAM names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
sections=("${@:2}")
if [ ${#sections[@]} -eq 0 ]; then sections=(send version list doctor); fi
for section in "${sections[@]}"; do
  case $section in
    send | version | list | doctor) ;;
    *) echo "unknown section: $section (send, version, list, doctor)" >&2 && exit 2 ;;
  esac
done

"$root/scripts/deps" hyperfine strace gcc valgrind time

. "$root/bench/release_build.sh"
release_kiv

work=$(mktemp -d /tmp/kiv-whole-process.XXXXXX)
# A second place in memory (tmpfs), where send and list are timed again without the disk.
memory=
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  memory=$(mktemp -d /dev/shm/kiv-whole-process.XXXXXX)
fi
trap 'rm -rf "$work" ${memory:+"$memory"}' EXIT
mkdir -p "$work/bin"
for program in busy_home send_reference list_reference; do
  cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror "$root/bench/$program.c" \
    -o "$work/bin/$program" -lsqlite3
done
# The send floor linked as kiv is.
static_floor send_reference.c "$work/bin/send_reference_static"

# kiv reads these; the benchmark's own settings must not come from the caller's session.
unset KIV LIVE COMPUTERNAME
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_COMMITTER_NAME=bench
export GIT_AUTHOR_EMAIL=bench@example.invalid GIT_COMMITTER_EMAIL=bench@example.invalid

# The perch records name this shell's pid as their live process: it outlives every run.
busy_home() {  # home, perches
  "$work/bin/busy_home" "$1" "$2" $$
}

# Runs hyperfine on the given commands (no shell in between) and prints, per command in their
# order, the median wall time and the mean CPU time (user and system) in seconds. The runs are
# made in up to 20 rounds of a few runs that take the commands in turn, so that a change in the
# machine's load (a burst of write-back, another process) meets all of them alike; CPU time is
# the steadier figure on a loaded machine. A first argument -i lets the commands exit non-zero
# (the doctor does when a check fails).
rounds=$((runs < 20 ? runs : 20))
per_round=$(((runs + rounds - 1) / rounds))
medians() {
  local options=()
  if [ "$1" = -i ]; then
    options=(-i)
    shift
  fi
  rm -f "$work"/round-*.json
  for ((round = 1; round <= rounds; ++round)); do
    # One warm-up run of each command before the first round; the others follow on.
    if ! hyperfine -N --style none --warmup $((round == 1)) --runs "$per_round" \
      --export-json "$work/round-$round.json" "${options[@]}" "$@" >/dev/null 2>"$work/err"; then
      cat "$work/err" >&2
      return 1
    fi
  done
  # Every run's time from every round, per command; mawk has no sort, hence the insertion sort.
  awk 'FNR == 1 { command = 0; ++files }
       /"command":/ { ++command; if (command > commands) commands = command }
       /"(user|system)":/ { gsub(/[ ,]/, ""); split($0, kv, ":"); cpu[command] += kv[2] }
       /"times": \[/ { in_times = 1; next }
       in_times && /\]/ { in_times = 0 }
       in_times { gsub(/[ ,]/, ""); times[command, ++count[command]] = $0 + 0 }
       END {
         for (c = 1; c <= commands; ++c) {
           n = count[c]
           for (i = 2; i <= n; ++i) {
             v = times[c, i]
             for (j = i - 1; j >= 1 && times[c, j] > v; --j) times[c, j + 1] = times[c, j]
             times[c, j + 1] = v
           }
           median = n % 2 ? times[c, (n + 1) / 2] : (times[c, n / 2] + times[c, n / 2 + 1]) / 2
           print median, cpu[c] / files
         }
       }' "$work"/round-*.json
}

row() {  # label, "wall cpu" in seconds
  awk -v label="$1" -v t="$2" 'BEGIN {
    split(t, f, " ")
    if (f[2] == "") printf "  %-44s %9.2f ms\n", label, f[1] * 1000
    else printf "  %-44s %9.2f ms  cpu %8.2f ms\n", label, f[1] * 1000, f[2] * 1000
  }'
}

ratio() {  # label, numerator "wall cpu", denominator "wall cpu", goal text
  awk -v label="$1" -v a="$2" -v b="$3" -v goal="$4" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    if (x[2] == "" || y[2] == "") printf "  %-44s %9.2f             (goal %s)\n", label, x[1] / y[1], goal
    else printf "  %-44s %9.2f  cpu %8.2f  (goal %s)\n", label, x[1] / y[1], x[2] / y[2], goal
  }'
}

echo "kiv: $kiv; $((rounds * per_round)) runs per command in $rounds rounds, medians"
{ ldd "$kiv" 2>&1 || true; } | sed 's/^\s*/  ldd: /'

# One line of counts for a command: user-space instructions (callgrind), system calls of all its
# processes (strace) and minor page faults (time).
work_row() {  # label, command...
  local label=$1 instructions syscalls
  shift
  instructions=$(instructions "$@")
  strace -f -c -o "$work/syscalls" "$@" >/dev/null
  syscalls=$(awk '$NF == "total" { print $4 }' "$work/syscalls")
  /usr/bin/time -f %R -o "$work/faults" "$@" >/dev/null
  printf "  %-44s %12s %9s %12s\n" "$label" "$instructions" "$syscalls" "$(cat "$work/faults")"
}

# kiv send, its reference and the shell into one spool in a home under the directory given.
send_in() {  # directory, label
  export QOR_HOME=$1/send-home
  mkdir -p "$QOR_HOME/kivery/t"
  "$kiv" send --from a t hello >/dev/null  # the spool and the registry exist from here on
  local insert="INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)"
  insert+=" VALUES ('a', 'hello', 0, 0, 0)"
  mapfile -t m < <(medians "$kiv send --from a t hello" "$work/bin/send_reference a t hello" \
    "$work/bin/send_reference_static a t hello" \
    "sqlite3 $QOR_HOME/kivery/t/spool.db \"$insert\"")
  row "kiv send$2" "${m[0]}"
  row "send_reference$2" "${m[1]}"
  row "send_reference linked as kiv$2" "${m[2]}"
  row "sqlite3 shell, one INSERT$2" "${m[3]}"
  ratio "kiv send / send_reference$2" "${m[0]}" "${m[1]}" "<= 1.0"
  ratio "kiv send / send_reference as kiv$2" "${m[0]}" "${m[2]}" "<= 1.1"
  ratio "kiv send / sqlite3 shell$2" "${m[0]}" "${m[3]}" "<= 0.8"
  ratio "send_reference / sqlite3 shell$2" "${m[1]}" "${m[3]}" "about 0.9"
  if [ -z "$2" ]; then
    # The same counted rather than timed: the kernel's share of the time is in the system
    # calls and page faults, the program's own in its instructions.
    printf "  %-44s %12s %9s %12s\n" "work of one run" instructions "sys calls" "page faults"
    work_row "kiv send" "$kiv" send --from a t hello
    work_row "send_reference" "$work/bin/send_reference" a t hello
    work_row "send_reference linked as kiv" "$work/bin/send_reference_static" a t hello
    work_row "sqlite3 shell, one INSERT" sqlite3 "$QOR_HOME/kivery/t/spool.db" "$insert"
  fi
}

section_send() {
  echo "== send: into an existing spool, target not live"
  send_in "$work" ""
  # The same in memory, where a sync costs nothing: the disk's time for the five syncs every
  # one of them makes varies from run to run by more than the programs differ.
  if [ -n "$memory" ]; then send_in "$memory" " (tmpfs)"; fi
}

section_version() {
  echo "== version"
  mapfile -t m < <(medians "$kiv --version" /bin/true)
  row "kiv --version" "${m[0]}"
  row "/bin/true" "${m[1]}"
  ratio "kiv --version / true" "${m[0]}" "${m[1]}" "<= 1.5"
}

# kiv list and its reference over 1,000 and 2,000 perches in homes under the directory given.
list_in() {  # directory, label
  busy_home "$1/list-1000" 1000
  busy_home "$1/list-2000" 2000
  # Both homes are on disk before either is timed: writing back the second must not slow the
  # runs over the first, nor over itself.
  sync
  export QOR_HOME=$1/list-1000
  mapfile -t small < <(medians "$kiv list" "$work/bin/list_reference")
  export QOR_HOME=$1/list-2000
  mapfile -t large < <(medians "$kiv list" "$work/bin/list_reference")
  row "kiv list, 1,000 perches$2" "${small[0]}"
  row "list_reference, 1,000 perches$2" "${small[1]}"
  row "kiv list, 2,000 perches$2" "${large[0]}"
  row "list_reference, 2,000 perches$2" "${large[1]}"
  ratio "kiv list / list_reference, 1,000$2" "${small[0]}" "${small[1]}" "<= 1.1"
  ratio "kiv list / list_reference, 2,000$2" "${large[0]}" "${large[1]}" "<= 1.1"
  ratio "kiv list 2,000 / 1,000$2" "${large[0]}" "${small[0]}" "<= 2.2"
  ratio "list_reference 2,000 / 1,000$2" "${large[1]}" "${small[1]}" "-"
}

# The instructions a command runs in user space, counted by callgrind: the same on every run.
instructions() {  # command...
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}

section_list() {
  echo "== list"
  list_in "$work" ""
  # The work of kiv's own code (and of the reference's) as the kivery grows, apart from the
  # kernel's: instructions in user space.
  local counts=()
  for perches in 1000 2000; do
    counts+=("$(QOR_HOME=$work/list-$perches instructions "$kiv" list)")
    counts+=("$(QOR_HOME=$work/list-$perches instructions "$work/bin/list_reference")")
  done
  awk -v a="${counts[*]}" 'BEGIN {
    split(a, n, " ")
    printf "  %-44s %9.1f M  reference %.1f M\n", "user-space instructions, 1,000 perches", n[1] / 1e6, n[2] / 1e6
    printf "  %-44s %9.1f M  reference %.1f M\n", "user-space instructions, 2,000 perches", n[3] / 1e6, n[4] / 1e6
    printf "  %-44s %9.3f  reference %.3f\n", "instructions 2,000 / 1,000", n[3] / n[1], n[4] / n[2]
  }'
  rm -rf "$work/list-1000" "$work/list-2000"
  # The same in memory: where the file system's cost per file grows with the files it holds,
  # this shows what kiv's own work does as the kivery grows.
  if [ -n "$memory" ]; then
    list_in "$memory" " (tmpfs)"
    rm -rf "$memory/list-1000" "$memory/list-2000"
  fi
}

section_doctor() {
  echo "== doctor: 1,000 perches, 50 wrapper pid files, 10 registry rows, 20 worktrees"
  seed_home() {  # home: a seed with 20 agent worktrees, every fourth with an untracked file
    local home=$1 seed=$1/morviks/tracked/seed
    mkdir -p "$home"/{kivery,status,pulses,logs_latest} "$home/morviks/tracked/agents"
    git init -q --bare "$seed"
    local tree commit
    tree=$(git -C "$seed" mktree </dev/null)
    commit=$(git -C "$seed" commit-tree "$tree" -m init)
    git -C "$seed" update-ref refs/heads/main "$commit"
    git -C "$seed" symbolic-ref HEAD refs/heads/main
    for i in $(seq 0 19); do
      git -C "$seed" worktree add -q -b "a-$i" "$home/wt/a-$i" main
      if ((i % 4 == 0)); then echo x >"$home/wt/a-$i/untracked"; fi
      mkdir -p "$home/morviks/tracked/agents/$i"
      printf '{"agent_id":"%s","last_started":"t","last_machine_name":"m"}' "$i" \
        >"$home/morviks/tracked/agents/$i/info.json"
    done
  }
  doctor_home=$work/doctor
  busy_home "$doctor_home" 1000
  seed_home "$doctor_home"
  for i in $(seq 0 49); do
    if ((i % 5 == 0)); then echo 2147483632; else echo $$; fi >"$doctor_home/status/.morvik-wrapper-$i.pid"
  done
  QOR_HOME=$doctor_home "$kiv" send --from a perch-1 hi >/dev/null  # kiv makes the registry
  sqlite3 "$doctor_home/kivery/.registry" \
    "$(for i in $(seq 0 9); do printf "INSERT INTO agents VALUES ('r%s', '127.0.0.1:1', $$, 't');" "$i"; done)"
  sync
  export QOR_HOME=$doctor_home
  mapfile -t m < <(medians -i "$kiv doctor")
  row "kiv doctor, whole run" "${m[0]}"

  # The doctor's git time: the doctor over a home that holds only the seed, less the same with no
  # git on PATH (where the tracked check ends at its first git run). Against it: the git commands
  # that doctor runs, as traced from one run of it, run back to back by sh, less sh's own start.
  git_home=$work/git-only
  seed_home "$git_home"
  # A git command that outlives kiv's limit (500 ms, met on a loaded machine, and sooner under
  # strace) is stopped, and the doctor goes on with less: a worktree listing that timed out shows no
  # worktrees. So the trace is taken again until every worktree's status was asked for.
  for attempt in 1 2 3 4 5; do
    QOR_HOME=$git_home strace -f --seccomp-bpf -qq -s 4096 -e trace=execve -e signal=none \
      -o "$work/trace" "$kiv" doctor >/dev/null || true
    {
      echo "# the git commands of one kiv doctor run"
      # Each spawn tries the directories of PATH in turn; the one that holds git is tried once.
      grep -F "execve(\"$(command -v git)\", [\"git\"" "$work/trace" |
        sed -E 's/.*\["git", (.*)\], (0x[0-9a-f]+|\[).*/\1/; s/", "/ /g; s/"//g' |
        sed 's/.*/git & >\/dev\/null 2>\&1/'
    } >"$work/git-loop.sh"
    (($(grep -c ' status ' "$work/git-loop.sh") >= 20)) && break
  done
  echo ": nothing" >"$work/empty.sh"
  git_count=$(($(wc -l <"$work/git-loop.sh") - 1))
  echo "  traced: $(sed 1d "$work/git-loop.sh" | awk '{ print $2 == "-C" ? $4 : $2 }' | sort |
    uniq -c | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }') (trace $attempt)"
  mkdir -p "$work/no-git"
  sync
  export QOR_HOME=$git_home
  mapfile -t m < <(medians -i "env PATH=$PATH $kiv doctor" "env PATH=$work/no-git $kiv doctor" \
    "sh $work/git-loop.sh" "sh $work/empty.sh")
  # The git times are differences of wall-time medians.
  difference() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print x[1] - y[1] }'; }
  kiv_git=$(difference "${m[0]}" "${m[1]}")
  loop_git=$(difference "${m[2]}" "${m[3]}")
  row "kiv doctor, seed only" "${m[0]}"
  row "kiv doctor, seed only, no git on PATH" "${m[1]}"
  row "kiv doctor's git time (the difference)" "$kiv_git"
  row "sh: the same $git_count git commands" "${m[2]}"
  row "sh: nothing" "${m[3]}"
  row "the git commands from sh (the difference)" "$loop_git"
  ratio "kiv doctor git time / shell loop" "$kiv_git" "$loop_git" "<= 1.2"
}

for section in "${sections[@]}"; do
  "section_$section"
done
