#!/usr/bin/env bash
# The bash completion of kiv, sourced into this bash and called as bash calls it (COMP_WORDS,
# COMP_CWORD) against a temporary home; then held against the program's own --help, so that a
# command or flag the program gains cannot be missing from the completion.
# Usage: completion_test.bash COMPLETION_SCRIPT KIV_PROGRAM
set -uo pipefail
completion=$1
kiv=$2
# shellcheck source=/dev/null
source "$completion"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kiv-completion.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A kivery with perches, a perch whose id needs quoting, and entries that are no perch: hidden
# ones (the registry, the session cache, a hidden directory), a plain file, an id with ":".
make_home() {
  local kivery=$1/kivery
  mkdir -p "$kivery/alice" "$kivery/bob" "$kivery/two words" "$kivery/.hidden" "$kivery/a:b"
  : >"$kivery/.registry"
  : >"$kivery/.session-cache"
  : >"$kivery/afile"
}
make_home "$tmp/home"

# The sorted replies, one per line, for the words of a command line; the last word is the one
# being completed ("" after a blank). bash splits "--from=bo" as "--from" "=" "bo".
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _kiv kiv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort; fi
}

expect() {  # expected replies (space-separated, sorted) -- words...
  local want=$1
  shift 2
  local got
  got=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "$want" ]] || fail "completing [$*]: got [$got], want [$want]"
}

ids='alice bob two\ words'
states='dralt hobrane listener live morvik zeult'
export QOR_HOME=$tmp/home
unset XDG_DATA_HOME

expect 'doctor hook inbox join list mcp ring send setup stop who whoami' -- kiv ''
expect 'send setup stop' -- kiv s
expect '--help --version' -- kiv -
expect "$ids" -- kiv send ''
expect 'alice' -- kiv send a
expect 'two\ words' -- kiv send t
expect '' -- kiv send alice ''
expect '' -- kiv send alice hello ''
expect '--from --help --in-reply-to --json' -- kiv send --
expect '' -- kiv send --in-reply-to ''
expect "$ids" -- kiv send --from ''
expect 'bob' -- kiv send --from b
expect "$ids" -- kiv send --from = ''
expect 'bob' -- kiv send --from = b
expect "$ids" -- kiv send --from alice ''
expect "$ids" -- kiv send --json --from = alice ''
expect '' -- kiv send -- --from ''
expect "$ids" -- kiv --help send ''
expect '--help --json --live --morviks --online' -- kiv list ''
expect '--online' -- kiv list --o
expect "$ids" -- kiv stop ''
expect "$ids" -- kiv stop --all ''
expect '--all --help --json' -- kiv stop bob ''
expect '--fix --help --json' -- kiv doctor ''
expect "$ids" -- kiv join ''
expect "$states" -- kiv join --state ''
expect 'listener live' -- kiv join --state li
expect "$ids" -- kiv join --state live ''
expect '' -- kiv inbox --wait ''
expect "$ids" -- kiv inbox --wait 30 ''
expect '--peek' -- kiv inbox --p
expect '--help --json' -- kiv whoami ''
expect '--help --id' -- kiv mcp ''
expect "$ids" -- kiv mcp --id ''
expect "$ids" -- kiv ring ''
expect '--from --help --in-reply-to --json --timeout' -- kiv ring --
expect '' -- kiv ring --timeout ''
expect 'idle post-tool-batch prompt session-end session-start stop' -- kiv hook ''
expect 'post-tool-batch prompt' -- kiv hook p
expect 'session-end session-start stop' -- kiv hook s
expect '--help' -- kiv hook stop ''
expect '' -- kiv join --watch ''
mkdir -p "$tmp/projects/one" "$tmp/projects/two"
expect "$tmp/projects/one $tmp/projects/two" -- kiv setup "$tmp/projects/"
expect '--remove' -- kiv setup --r
expect '' -- kiv bogus ''

# The home is the one kiv would use: QOR_HOME when not empty, else $XDG_DATA_HOME/qor when
# absolute, else $HOME/.local/share/qor; a home without a kivery offers no ids.
mkdir -p "$tmp/xdg/qor/kivery/from-xdg" "$tmp/user/.local/share/qor/kivery/from-home"
mkdir -p "$tmp/relative/qor/kivery/from-relative"
homes=(
  "QOR_HOME=$tmp/home XDG_DATA_HOME=$tmp/xdg HOME=$tmp/user|$ids"
  "QOR_HOME= XDG_DATA_HOME=$tmp/xdg HOME=$tmp/user|from-xdg"
  "XDG_DATA_HOME=$tmp/xdg HOME=$tmp/user|from-xdg"
  "XDG_DATA_HOME=relative HOME=$tmp/user|from-home"
  "QOR_HOME= XDG_DATA_HOME= HOME=$tmp/user|from-home"
  "QOR_HOME=$tmp/empty HOME=$tmp/user|"
)
for row in "${homes[@]}"; do
  settings=${row%|*}
  want=${row#*|}
  got=$(
    cd "$tmp" || exit 1
    unset QOR_HOME XDG_DATA_HOME HOME
    for setting in $settings; do export "${setting?}"; done
    complete_words kiv stop '' | tr '\n' ' ' | sed 's/ $//'
  )
  [[ $got == "$want" ]] || fail "home from [$settings]: got [$got], want [$want]"
done

# The user's glob settings change nothing and are left as they were, with perches and with an
# empty kivery; set -u is no trap.
mkdir -p "$tmp/bare/kivery"
for row in "$tmp/home|$ids " "$tmp/bare|"; do
  got=$(
    export QOR_HOME=${row%|*}
    shopt -s dotglob failglob
    set -u
    complete_words kiv stop '' >"$tmp/replies" # in this shell, not a subshell of its own
    echo "$(tr '\n' ' ' <"$tmp/replies")|$(shopt -p dotglob failglob | tr '\n' ' ')"
  )
  want="${row#*|}|shopt -s dotglob shopt -s failglob "
  [[ $got == "$want" ]] || fail "with the user's glob options: got [$got], want [$want]"
done

# Every command `kiv --help` lists is completed, and so is every long flag of its --help.
commands=$("$kiv" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} /^$/ {on = 0}')
[[ -n $commands ]] || fail "no commands in \`$kiv --help\`"
offered=" $(complete_words kiv '' | tr '\n' ' ')"
for command in $commands; do
  [[ $offered == *" $command "* ]] || fail "the command $command is not completed"
  flags=$("$kiv" "$command" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
  offered_flags=" $(complete_words kiv "$command" -- | tr '\n' ' ')"
  for flag in $flags; do
    [[ $offered_flags == *" $flag "* ]] || fail "the flag $flag of $command is not completed"
  done
done

if ((failures)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: all checks passed"
