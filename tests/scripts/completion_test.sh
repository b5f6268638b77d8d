#!/usr/bin/env bash
# The bash, zsh and fish completion scripts, each in its own shell, complete
# the same command lines alike: commands and subcommands (also after a
# unique prefix, as the command reads them), options once each, the shells
# of "completion", directories after --transport, and interface names (those
# of the sample switch, which the front end's embedded emulator reports, or
# none from an empty transport directory). A shell that is not installed is
# skipped with a note; bash must be there.
#
#   completion_test.sh ADRSVC BASH_SCRIPT ZSH_SCRIPT FISH_SCRIPT
set -euo pipefail
adrsvc=$(realpath "$1") bash_script=$(realpath "$2") zsh_script=$(realpath "$3")
fish_script=$(realpath "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cwd" "$work/cwd/subdir" "$work/empty"
touch "$work/cwd/file"
ln -s "$(realpath "$adrsvc")" "$work/bin/adrsvc"
export PATH=$work/bin:$PATH
cd "$work/cwd"

# LINE -> the candidates, sorted, one line; LINE ends in a space when the
# word at the cursor is empty.
in_bash() {
  bash --norc -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _adrsvc
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_script" "$1"
}
in_zsh() {
  zsh -f -c '
    compdef() { :; }
    compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@"; }
    _directories() { print -rl -- *(/); }
    source "$1"
    words=(${(z)2})
    [[ $2 == *" " ]] && words+=("")
    CURRENT=${#words}
    _adrsvc' zsh "$zsh_script" "$1"
}
in_fish() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$fish_script" "$1" | cut -f1
}

failed=0
expect() {  # expect SHELL LINE CANDIDATES
  local got
  got=$({ "in_$1" "$2" 2>&1 || true; } | sed 's|/$||' | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  local want
  want=$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "FAIL: $1: '$2' completes to '$got', not '$want'"
    failed=1
  fi
}
names='eth1 vsan1 vsan10 pc1 pc2.100 ips1-1 ips2-1.10'
cases=(
  'adrsvc sh|show'
  'adrsvc ch|check'
  'adrsvc show vr|vrrp vrrp-state'
  'adrsvc sh ip int |brief '"$names"
  'adrsvc sh ip int br|brief'
  'adrsvc --json check r|route'
  'adrsvc check route 10.0.0.0/8 |via dev'
  'adrsvc check route 10.0.0.0/8 via 10.1.1.1 |dev'
  'adrsvc lookup 10.1.1.1 --k|--kernel'
  'adrsvc --tr|--transport'
  'adrsvc --j|--json'
  'adrsvc -j --j|'
  'adrsvc show vsan --h|--help'
  'adrsvc --transport |subdir'
  'adrsvc completion |bash zsh fish'
  'adrsvc help sh ip |interface'
  'adrsvc ifindex vsan|vsan1 vsan10'
  'adrsvc check route 2001:db8::/32 dev ips|ips1-1 ips2-1.10'
  'adrsvc show vrrp-state pc2.100 |'
  "adrsvc --transport $work/empty ifindex |"
  'adrsvc lookup 10.1.1.1 --dev |'"$names"
  'adrsvc wait address 10.1.1.1 --dev vs|vsan1 vsan10'
  'adrsvc show vsan |1 10'
  'adrsvc monitor |address route link'
  'adrsvc monitor address |address route link'
  'adrsvc wait vrrp 10.20.1.254 |master backup'
)
for shell in bash zsh fish; do
  if ! command -v "$shell" >/dev/null; then
    echo "note: $shell is not installed, its script is not checked (scripts/install-deps.sh installs it)"
    continue
  fi
  for case in "${cases[@]}"; do expect "$shell" "${case%%|*}" "${case#*|}"; done
done
# And their syntax, by each shell's own checker.
command -v zsh >/dev/null && { zsh -n "$zsh_script" || { echo "FAIL: zsh -n"; failed=1; }; }
command -v fish >/dev/null &&
  { fish --no-execute "$fish_script" || { echo "FAIL: fish --no-execute"; failed=1; }; }
bash -n "$bash_script" || { echo "FAIL: bash -n"; failed=1; }
# fish shows each command's and option's help line beside it.
if command -v fish >/dev/null; then
  described=$(fish --no-config -c 'source $argv[1]; complete -C "adrsvc sh"; complete -C "adrsvc lookup 1.1.1.1 --ke"' \
              "$fish_script")
  grep -qxF -- "$(printf 'show\tAsk the services')" <<<"$described" &&
    grep -qxF -- "$(printf -- '--kernel\tAsk the kernel instead of the service')" <<<"$described" ||
    { echo "FAIL: fish descriptions: $described"; failed=1; }
fi
# Each option once in what the front end offers, whichever node asks.
dups=$(adrsvc completion bash -- adrsvc show vsan -- | sort | uniq -d)
[ -z "$dups" ] || { echo "FAIL: offered twice: $dups"; failed=1; }
[ $failed -eq 0 ] && echo "completion: ${#cases[@]} command lines in each installed shell"
exit $failed
