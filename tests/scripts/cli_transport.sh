#!/usr/bin/env bash
# adrsvc --transport, talking to an adrsvc-emud in another process, answers as
# the emulator embedded in adrsvc does; once the daemon is gone it fails with
# exit code 1.
#
#   cli_transport.sh ADRSVC ADRSVC_EMUD
set -euo pipefail
adrsvc=$1 emud=$2
source "$(dirname "$0")/daemon_lib.sh"

"$emud" -d "$dir/transport" >"$dir/log" 2>&1 &
pid=$!
wait_for "$dir/log" serving

status=0
for command in "show ip interface brief" "--json show ip interface eth1" "show vsan" "show vrrp 10.20.1.254" \
               "show vrrp-state pc2.100 2" "show context storage-a" "show mpls 100" \
               "show intf-address ips1-1" "lookup 2001:db8:20:1::1"; do
  read -r -a args <<<"$command"
  embedded=$("$adrsvc" --sample "${args[@]}")
  remote=$("$adrsvc" --transport "$dir/transport" "${args[@]}")
  if [ "$embedded" != "$remote" ]; then
    echo "adrsvc $command differs over the daemon's transport:"
    diff <(echo "$embedded") <(echo "$remote") || true
    status=1
  fi
done

kill "$pid"
wait "$pid" || true
pid=
rc=0
"$adrsvc" --transport "$dir/transport" show vrrp 10.20.1.254 2>"$dir/err" || rc=$?
if [ "$rc" != 1 ] || ! grep -q "no services at $dir/transport: no service socket" "$dir/err"; then
  echo "without the daemon: exit $rc, expected 1 saying no service socket is there:"
  cat "$dir/err"
  status=1
fi
exit $status
