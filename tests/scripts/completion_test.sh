#!/usr/bin/env bash
# The bash completion script completes commands, subcommands, options and
# interface names (those of the sample switch, which the front end's embedded
# emulator reports).
#
#   completion_test.sh COMPLETION_SCRIPT ADRSVC
set -euo pipefail
script=$1 adrsvc=$2
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(realpath "$adrsvc")" "$bin/adrsvc"
PATH=$bin:$PATH
source "$script"

failed=0
# expect 'WORDS BEFORE THE CURSOR|CURRENT WORD' 'COMPLETIONS': the completions
# offered, in order.
expect() {
  local line=${1%|*} cur=${1#*|}
  read -r -a COMP_WORDS <<<"$line"
  COMP_WORDS+=("$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _adrsvc || true  # compgen fails when nothing matches
  if [ "${COMPREPLY[*]}" != "$2" ]; then
    echo "FAIL: '$line $cur' completes to '${COMPREPLY[*]}', not '$2'"
    failed=1
  fi
}
expect 'adrsvc|sh'                             'show'
expect 'adrsvc|ch'                             'check'
expect 'adrsvc show|vr'                        'vrrp vrrp-state'
expect 'adrsvc --json check|r'                 'route'
expect 'adrsvc check route 10.0.0.0/8|'        'via dev'
expect 'adrsvc check route 10.0.0.0/8 via 10.1.1.1|' 'dev'
expect 'adrsvc lookup 10.1.1.1|--k'            '--kernel'
expect 'adrsvc|--tr'                           '--transport'
expect 'adrsvc ifindex|vsan'                   'vsan1 vsan10'
expect 'adrsvc show ip interface|'             'brief eth1 vsan1 vsan10 pc1 pc2.100 ips1-1 ips2-1.10'
expect 'adrsvc check route 2001:db8::/32 dev|ips' 'ips1-1 ips2-1.10'
expect 'adrsvc show vrrp-state pc2.100|'       ''
# Names come from the services the line names: none answer on an empty
# transport directory.
expect "adrsvc --transport $bin ifindex|"      ''
[ $failed -eq 0 ] && echo "completion: commands, subcommands, options and interface names"
exit $failed
