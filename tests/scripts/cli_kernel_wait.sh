#!/usr/bin/env bash
# wait address and wait default-route wait for what can be used, through the
# real kernel in a network namespace of their own: an IPv6 address in
# duplicate address detection (3 probes 0.4 s apart), one whose detection
# meets a duplicate on the veth's peer, a device without carrier; and --dev
# limits lookups and waits to that interface.
#
#   cli_kernel_wait.sh ADRSVC
set -euo pipefail
adrsvc=$1
if [ -z "${ADRSVC_IN_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIP: needs root for a network namespace"
    exit 77
  fi
  ADRSVC_IN_NETNS=1 exec unshare --net bash "$0" "$@"
fi
unset ADRSVC_TRANSPORT_DIR
status=0
failed() { echo "FAILED: $*"; status=1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Runs adrsvc ARGS...: exit code in $rc, output in $out, errors in $dir/err.
ask() { rc=0; out=$("$adrsvc" "$@" 2>"$dir/err") || rc=$?; }
now_ms() { date +%s%3N; }

ip link set lo up
ip link add vsan5 type veth peer name vsan6
sysctl -qw net.ipv6.conf.vsan5.dad_transmits=3 net.ipv6.neigh.vsan5.retrans_time_ms=400
ip link set vsan5 up
ip link set vsan6 up
sleep 0.2  # the veth's carrier comes from the kernel's link watch

# ---- An address in duplicate address detection ------------------------------
ip -6 addr add 2001:db8:5::5/64 dev vsan5
ask -j wait address 2001:db8:5::5 --present
[ "$rc" = 0 ] && python3 -c 'import json, sys; j = json.loads(sys.argv[1])
sys.exit(not ("tentative" in j["state"]["flags"] and j["usable"] is False))' "$out" ||
  failed "--present during detection: exit $rc, $out $(cat "$dir/err")"
ask wait address 2001:db8:5::5 --timeout 5
# Usable means a bind() to it succeeds at once.
bound=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET6)
s.bind(("2001:db8:5::5", 0)); print("bound")' 2>&1) || true
[ "$rc" = 0 ] && [ "$out" = "2001:db8:5::5 usable on vsan5 (if_index 0x20000005)" ] &&
  [ "$bound" = bound ] || failed "wait address during detection: exit $rc, $out, bind: $bound"

# An optimistic address may be used while detection runs.
sysctl -qw net.ipv6.conf.vsan5.optimistic_dad=1
ip -6 addr add 2001:db8:5::6/64 dev vsan5 optimistic
ask -j wait address 2001:db8:5::6 --timeout 5
bound=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET6)
s.bind(("2001:db8:5::6", 0)); print("bound")' 2>&1) || true
[ "$rc" = 0 ] && python3 -c 'import json, sys
sys.exit("tentative" not in json.loads(sys.argv[1])["state"]["flags"])' "$out" && [ "$bound" = bound ] ||
  failed "optimistic address: exit $rc, $out, bind: $bound"
sysctl -qw net.ipv6.conf.vsan5.optimistic_dad=0

# ---- A duplicate on the veth's peer: detection fails ------------------------
ip -6 addr add 2001:db8:5::2/64 dev vsan6 nodad
ip -6 addr add 2001:db8:5::2/64 dev vsan5
start=$(now_ms)
ask wait address 2001:db8:5::2 --dev vsan5 --timeout 10
took=$(($(now_ms) - start))
[ "$rc" = 3 ] && [ "$(cat "$dir/err")" = "adrsvc: wait address: 2001:db8:5::2: duplicate address detected on vsan5" ] &&
  [ "$took" -lt 5000 ] || failed "wait address, duplicate: exit $rc after $took ms, $(cat "$dir/err")"
ask lookup --kernel 2001:db8:5::2 --dev vsan5
[ "$rc" = 0 ] && [ "$out" = "2001:db8:5::2: vsan5 (if_index 0x20000005), tentative dadfailed" ] ||
  failed "lookup of a failed address: exit $rc, $out $(cat "$dir/err")"

# ---- No carrier: the address and the default route wait ---------------------
ip addr add 10.5.0.1/24 dev vsan5
ip route add default via 10.5.0.254 dev vsan5
ip link set vsan6 down
sleep 0.2
while IFS='|' read -r command code expected; do
  read -r -a args <<<"$command"
  ask "${args[@]}"
  [ "$rc" = "$code" ] && [ "$out$(cat "$dir/err")" = "$expected" ] ||
    failed "$command: exit $rc, $out $(cat "$dir/err"); expected exit $code, $expected"
done <<EOF_CASES
wait address 10.5.0.1 --timeout 0.3|1|adrsvc: wait address: 10.5.0.1: not usable: vsan5 is lowerlayerdown after 0.3 s
wait address 10.5.0.1 --present|0|10.5.0.1 held by vsan5 (if_index 0x20000005)
wait default-route -4 --timeout 0.3|1|adrsvc: wait default-route: no usable default route (one through vsan5, lowerlayerdown) after 0.3 s
wait default-route -4 --present|0|IPv4 default route present
lookup --kernel 10.5.0.1 --dev vsan6|1|adrsvc: lookup: 10.5.0.1: not held by vsan6: ADRSVC_ERR_ADDR_NOT_FOUND (no interface holds the address)
lookup --kernel 10.5.0.1 --dev vsan5|0|10.5.0.1: vsan5 (if_index 0x20000005)
wait address 10.5.0.1 --dev vsan6 --timeout 0.3 --present|1|adrsvc: wait address: 10.5.0.1 on vsan6: no device holds it after 0.3 s
-q --sample lookup 10.20.1.1 --dev pc1|1|adrsvc: lookup: 10.20.1.1: not held by pc1: ADRSVC_ERR_ADDR_NOT_FOUND (no interface holds the address)
-q --sample lookup 10.20.1.1 --dev ips1-1|0|10.20.1.1: ips1-1 (if_index 0x40000000)
EOF_CASES
# The carrier comes back while they wait.
(sleep 0.3; ip link set vsan6 up) &
ask wait default-route -4 --timeout 5
[ "$rc" = 0 ] && [ "$out" = "IPv4 default route usable" ] || failed "default route with carrier back: exit $rc, $out $(cat "$dir/err")"
ask wait address 10.5.0.1 --timeout 5
[ "$rc" = 0 ] || failed "address with carrier back: exit $rc, $(cat "$dir/err")"
wait
exit $status
