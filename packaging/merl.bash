# bash completion for merl: commands, their options, the values of --format and --state,
# and perch ids (the directories in the home's merlery) where a command takes one.
#
# The table below is the one list of commands and options: a new command or option is one
# line or word here. An option that takes a value ends in "=". Commands marked with "@"
# take a perch id as their first argument.

_merl_table=(
  "@listen:--address= --state= --count= --idle= --format="
  "@send:--from= --format="
  "@inbox:--peek --format="
  "whoami:--format="
  "@stop:--all --format="
  "list:--online-only --glim-only --include-veyras --format="
  "doctor:--fix --format="
  "init:--format="
)
_merl_global_options="--help --help-all --version --format="

# The home as merl finds it: $ZUND_HOME; else $LOCALAPPDATA/zund or
# $USERPROFILE/AppData/Local/zund when set; else $XDG_DATA_HOME/zund when absolute;
# else ~/.local/share/zund.
_merl_home() {
  if [[ -n ${ZUND_HOME-} ]]; then
    printf '%s' "$ZUND_HOME"
  elif [[ -n ${LOCALAPPDATA-} ]]; then
    printf '%s' "$LOCALAPPDATA/zund"
  elif [[ -n ${USERPROFILE+set} ]]; then
    printf '%s' "${USERPROFILE:+$USERPROFILE/}AppData/Local/zund"
  elif [[ ${XDG_DATA_HOME-} == /* ]]; then
    printf '%s' "$XDG_DATA_HOME/zund"
  elif [[ -n ${HOME-} ]]; then
    printf '%s' "$HOME/.local/share/zund"
  fi
}

# Perch ids: the names of the directories in merlery, links to directories included.
_merl_perch_ids() {
  local home dir
  home=$(_merl_home)
  [[ -n $home ]] || return 0
  for dir in "$home"/merlery/*/; do
    [[ -d $dir ]] || continue
    dir=${dir%/}
    printf '%s\n' "${dir##*/}"
  done
}

# The table's entry for one command ("@send:--from= --format="); fails when there is none.
_merl_entry() {
  local entry
  for entry in "${_merl_table[@]}"; do
    if [[ ${entry#@} == "$1":* ]]; then
      printf '%s' "$entry"
      return 0
    fi
  done
  return 1
}

# Completes `cur` from a list of words, one reply per match.
_merl_reply() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_merl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # Find the command and count the arguments after it; options' values are no arguments.
  local i word command= entry= options=$_merl_global_options arguments=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      # An option that takes a value: skip the value, and the "=" that bash may split off.
      if [[ " $options " == *" $word= "* ]]; then
        [[ ${COMP_WORDS[i + 1]-} == = ]] && ((i++))
        ((i++))
      fi
    elif [[ -z $command ]]; then
      entry=$(_merl_entry "$word") || return 0
      command=$word
      options=${entry#*:}
    else
      ((arguments++))
    fi
  done

  # The value of an option: "--format text", "--format=text", or "--format" "=" "text"
  # when bash splits the word at "=".
  local option=$prev value=$cur prefix=
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
    prefix=$option=
  elif [[ $cur == = ]]; then
    value=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  if [[ $option == -* && " $options " == *" $option= "* ]]; then
    case $option in
      --format) _merl_reply $'json\ntext' "$value" ;;
      --state) _merl_reply $'listener\ncorvel\nglim' "$value" ;;
      --from) _merl_reply "$(_merl_perch_ids)" "$value" ;;
    esac
    [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    return 0
  fi

  if [[ $cur == -* ]]; then
    local words=${options//=/}
    [[ -n $command ]] && words+=" --help"
    _merl_reply "${words// /$'\n'}" "$cur"
  elif [[ -z $command ]]; then
    local names=
    for entry in "${_merl_table[@]}"; do
      entry=${entry#@}
      names+=${entry%%:*}$'\n'
    done
    _merl_reply "$names" "$cur"
  elif [[ $entry == @* && $arguments -eq 0 ]]; then
    _merl_reply "$(_merl_perch_ids)" "$cur"
  fi
  return 0
}

complete -F _merl merl
