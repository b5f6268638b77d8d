#!/usr/bin/env bash
# The abbreviations of command words that work today, each the shortest
# unique prefix of its word among its neighbours (and the docs' own "sh ip
# int br"), keep naming the same command: a command added later whose name
# makes one of them ambiguous fails here, where its author can choose
# another name or say in the docs and the changelog that the prefix changed.
#
#   cli_abbreviations.sh ADRSVC
set -euo pipefail
adrsvc=$1
status=0
while IFS='|' read -r words command; do
  read -r -a args <<<"$words"
  usage=$("$adrsvc" "${args[@]}" --help 2>&1 | sed -n '2p')
  [[ "$usage" == "Usage: adrsvc $command "* ]] ||
    { echo "FAILED: adrsvc $words no longer names $command: $usage"; status=1; }
done <<'EOF_CASES'
sh ip int br|show ip interface brief
s ip i b|show ip interface brief
s ip i|show ip interface
s vs|show vsan
s vrrp|show vrrp
s vrrp-|show vrrp-state
s c|show context
s m|show mpls
s in|show intf-address
ch i|check ip
ch m|check mask
ch r|check route
i|ifindex
l|lookup
g|gateway
mg|mgmt
mo|monitor
w a|wait address
w d|wait default-route
w v|wait vrrp
co|completion
EOF_CASES
[ $status -eq 0 ] && echo "every abbreviation names its command"
exit $status
