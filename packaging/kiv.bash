# bash completion for kiv: its commands, their flags, the perch states of --state, and perch ids
# (the directories under the kivery of the qor home that kiv would use in this shell).
# Installed as share/bash-completion/completions/kiv; needs nothing from bash-completion itself.

# Adds to COMPREPLY each word after the first argument that starts with the first argument.
_kiv_words() {
  local prefix=$1 word
  shift
  for word; do
    [[ $word == "$prefix"* ]] && COMPREPLY+=("$word")
  done
  return 0
}

# Adds to COMPREPLY the perch ids that start with $1, quoted for the shell. The home is found as
# kiv finds it: QOR_HOME when set and not empty, else $XDG_DATA_HOME/qor when XDG_DATA_HOME is
# absolute, else $HOME/.local/share/qor.
_kiv_perch_ids() {
  local home
  if [[ -n ${QOR_HOME-} ]]; then
    home=$QOR_HOME
  elif [[ ${XDG_DATA_HOME-} == /* ]]; then
    home=$XDG_DATA_HOME/qor
  elif [[ -n ${HOME-} ]]; then
    home=$HOME/.local/share/qor
  else
    return 0
  fi
  local kivery=$home/kivery
  [[ -d $kivery ]] || return 0
  # The user's glob settings must neither change what is listed nor be changed by it.
  local globs entry id quoted
  globs=$(shopt -p dotglob failglob) || true
  shopt -u dotglob failglob
  for entry in "$kivery"/*; do
    [[ -d $entry ]] || continue # also the pattern itself, left as it is when nothing matches
    id=${entry##*/}
    # Hidden entries belong to the kivery itself; an id holding ":" or "\" names no perch.
    [[ $id == .* || $id == *:* || $id == *\\* ]] && continue
    [[ $id == "$1"* ]] || continue
    printf -v quoted '%q' "$id"
    COMPREPLY+=("$quoted")
  done
  eval "$globs"
  return 0
}

_kiv() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--from=bo" into "--from", "=", "bo" (COMP_WORDBREAKS holds "="), so a value
  # typed after "=" is completed like one after a blank.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local i command='' at
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      at=$i
      break
    fi
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      _kiv_words "$cur" --help --version
    else
      _kiv_words "$cur" send ring list who stop doctor join inbox whoami hook setup mcp
    fi
    return 0
  fi

  # flags: the command's flags; valued: those that take a value; ids: how many leading
  # positionals are perch ids; words: whether free text follows them (a message); choices: the
  # words the first positional may be; dirs: whether it is a directory.
  local flags valued='' ids=0 words='' choices='' dirs=''
  case $command in
    send) flags="--from --in-reply-to --json --help" valued="--from --in-reply-to" ids=1 words=1 ;;
    ring) flags="--from --in-reply-to --timeout --json --help" valued="--from --in-reply-to --timeout" ids=1 words=1 ;;
    list) flags="--online --live --morviks --json --help" ;;
    stop) flags="--all --json --help" ids=1 ;;
    doctor) flags="--fix --json --help" ;;
    join) flags="--state --watch --json --help" valued="--state --watch" ids=1 ;;
    inbox) flags="--wait --peek --json --help" valued="--wait" ids=1 ;;
    who) flags="--json --help" ;;
    whoami) flags="--json --help" ;;
    hook) flags="--help" choices="session-start prompt post-tool-batch stop idle session-end" ;;
    setup) flags="--remove --help" dirs=1 ;;
    mcp) flags="--id --help" valued="--id" ;;
    *) return 0 ;;
  esac

  # Positionals before the cursor; after "--" every word is one.
  local positionals=0 dashes='' word
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $dashes ]]; then
      positionals=$((positionals + 1))
    elif [[ $word == -- ]]; then
      dashes=1
    elif [[ $word == -* ]]; then
      if [[ " $valued " == *" $word "* ]]; then
        # Its value is the next word, or the one after a "=" that bash split off.
        if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
          i=$((i + 2))
        else
          i=$((i + 1))
        fi
      fi
    else
      positionals=$((positionals + 1))
    fi
  done

  if [[ -z $dashes && $prev == --* && " $valued " == *" $prev "* ]]; then
    case $prev in
      --from | --id) _kiv_perch_ids "$cur" ;;
      --state) _kiv_words "$cur" listener hobrane live morvik dralt zeult ;;
    esac
  elif [[ -z $dashes && $cur == -* ]]; then
    # shellcheck disable=SC2086  # the flags are single words
    _kiv_words "$cur" $flags
  elif ((positionals < ids)); then
    _kiv_perch_ids "$cur"
  elif [[ -n $choices ]] && ((positionals == 0)); then
    # shellcheck disable=SC2086  # the choices are single words
    _kiv_words "$cur" $choices
  elif [[ -n $dirs ]] && ((positionals == 0)); then
    local dir
    while IFS= read -r dir; do
      COMPREPLY+=("$dir")
    done < <(compgen -d -- "$cur")
  elif [[ -z $dashes && -z $words ]]; then
    # shellcheck disable=SC2086
    _kiv_words "$cur" $flags
  fi
  return 0
}

complete -F _kiv kiv
