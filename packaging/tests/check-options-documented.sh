#!/usr/bin/env bash
# Every long option that vestrel-cli's help lists (for the command and each of
# its subcommands, at any depth) must be documented in the man page source and
# offered by the bash completion. A new option that fails here needs a line in
# docs/vestrel-cli.1.scd.
#   check-options-documented.sh VESTREL_CLI MAN_SOURCE COMPLETION
set -euo pipefail
cli=$1
man_source=$2
completion=$3

# The completion's own reading of --help, so both look at the same lists.
source /usr/share/bash-completion/bash_completion
# shellcheck source=../bash-completion/vestrel-cli
source "$completion"

# Completions the bash completion offers for the words "$@" (the last one is
# the word being completed).
offered() {
  COMP_WORDS=("$cli" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vestrel_cli
  printf '%s\n' "${COMPREPLY[@]}"
}

missing=0
checked=0
check_command() {
  local help option subcommand offered_options offered_subcommands
  help=$("$cli" "$@" --help)
  offered_options=$(offered "$@" --)
  offered_subcommands=$(offered "$@" "")
  for option in $(_vestrel_cli_options "$help" | cut -d ' ' -f 1); do
    checked=$((checked + 1))
    # scdoc writes options in bold: *--name*
    if ! grep -q -F -e "*${option}*" "$man_source"; then
      echo "vestrel-cli $* $option: not documented in $man_source" >&2
      missing=1
    fi
    if ! grep -q -x -F -e "$option" <<<"$offered_options"; then
      echo "vestrel-cli $* $option: not offered by the bash completion" >&2
      missing=1
    fi
  done
  for subcommand in $(_vestrel_cli_subcommands "$help"); do
    if ! grep -q -w -F -e "$subcommand" "$man_source"; then
      echo "vestrel-cli $* $subcommand: subcommand not documented in $man_source" >&2
      missing=1
    fi
    if ! grep -q -x -F -e "$subcommand" <<<"$offered_subcommands"; then
      echo "vestrel-cli $* $subcommand: subcommand not offered by the bash completion" >&2
      missing=1
    fi
    check_command "$@" "$subcommand"
  done
}
check_command
if [ "$checked" -eq 0 ]; then
  echo "no options found in vestrel-cli's help: has its layout changed?" >&2
  exit 1
fi
[ "$missing" -eq 0 ] && echo "all $checked options of vestrel-cli are documented and completed"
exit "$missing"
