#!/usr/bin/env bash
# adrsvc-emud's timeline in real time, met through adrsvc wait vrrp, and a
# session recorded then replayed through the front end.
#
#   cli_timeline.sh ADRSVC ADRSVC_EMUD
set -euo pipefail
adrsvc=$1 emud=$2
source "$(dirname "$0")/daemon_lib.sh"
# Each daemon writes a log of its own: the shell empties a log in the child it
# starts, so a wait on a log shared with the daemon before could still find
# that one's "serving".
status=0
failed() { echo "FAILED: $*"; status=1; }
now_ms() { date +%s%3N; }

# ---- A step in real time ----------------------------------------------------
# The master flips 1500 ms after the start of serving. The step is seen no
# earlier than that, and within a second of it (a loaded machine; idle, the
# step lands within a few ms and the poll adds at most 100 ms).
cat >"$dir/flip.json" <<'JSON'
{"interfaces": [{"name": "ips1-1", "addresses": ["10.20.1.1/24"]}],
 "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0, "interface": "ips1-1"}]},
 "timeline": [{"at_ms": 1500, "vrrp": {"masters": [
   {"address": "10.20.1.254", "master": 1, "interface": "ips1-1"}]}}]}
JSON
before=$(now_ms)
"$emud" -c "$dir/flip.json" -d "$dir/t" >"$dir/flip.log" 2>&1 &
pid=$!
wait_for "$dir/flip.log" serving
ask=("$adrsvc" -q --transport "$dir/t")
state=$("${ask[@]}" show vrrp 10.20.1.254)
[ "$state" = "10.20.1.254: not master, interface ips1-1 (if_index 0x40000000)" ] ||
  failed "before the step: $state"
rc=0; out=$("${ask[@]}" wait vrrp 10.20.1.254 master --timeout 5) || rc=$?
after=$(now_ms)
[ "$rc" = 0 ] || failed "wait vrrp master: exit $rc, $out"
took=$((after - before))
[ "$took" -ge 1500 ] && [ "$took" -le 2500 ] ||
  failed "the master flip was seen ${took} ms after the start, not 1500-2500"
rc=0; "${ask[@]}" wait vrrp 10.20.1.254 backup --timeout 0.3 2>"$dir/err" || rc=$?
[ "$rc" = 1 ] && grep -q "not backup after .* polls every 100 ms; last answer: master" "$dir/err" ||
  failed "wait for a state that does not come: exit $rc, $(cat "$dir/err")"
for bad in "10.20.1.254 primary" "10.20.1.x master" "10.20.1.254 master --timeout 0"; do
  rc=0; "${ask[@]}" wait vrrp $bad 2>"$dir/err" || rc=$?
  [ "$rc" = 2 ] || failed "wait vrrp $bad: exit $rc, $(cat "$dir/err")"
done
kill "$pid"; wait "$pid" || true; pid=

# ---- Record, then replay ----------------------------------------------------
# Every message type the front end sends: address lists (1193), VSANs (863,
# 864), VRRP (1488, 1489, 6016), contexts (888), MPLS (877) and the
# interface address, one-shot and over the transport (862).
commands=(
  "show ip interface brief" "show ip interface eth1" "show vsan 1" "show vsan"
  "show vrrp 10.20.1.254" "show vrrp-state ips1-1" "show vrrp-state ips1-1 1"
  "show context management" "show mpls 100" "show intf-address eth1"
  "show vrrp 10.9.9.9")
run_all() {
  for c in "${commands[@]}"; do
    echo "\$ adrsvc $c"
    "${ask[@]}" $c 2>&1 || echo "exit $?"
  done
}
"$emud" -d "$dir/t" --record "$dir/session.jsonl" >"$dir/record.log" 2>&1 &
pid=$!
wait_for "$dir/record.log" serving
run_all >"$dir/recorded.out"
kill "$pid"; wait "$pid" || true; pid=
types=$(python3 -c 'import json,sys; print(" ".join(sorted({str(json.loads(l)["type"]) for l in open(sys.argv[1])})))' "$dir/session.jsonl")
[ "$types" = "1193 1488 1489 6016 862 863 864 877 888" ] || failed "recorded types: $types"

"$emud" -d "$dir/t" --replay "$dir/session.jsonl" >"$dir/replay.log" 2>&1 &
pid=$!
wait_for "$dir/replay.log" serving
run_all >"$dir/replayed.out"
diff "$dir/recorded.out" "$dir/replayed.out" >"$dir/diff" || failed "replay differs: $(cat "$dir/diff")"
# A request never recorded: a reject, and one line naming it.
rc=0; "${ask[@]}" show vrrp 10.1.2.3 >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || failed "an unrecorded request: exit $rc"
wait_for "$dir/replay.log" "no recorded request of type 1488 on service 70 with bytes 010000000a010203"
kill "$pid"; wait "$pid" || true; pid=
rc=0; "$emud" --replay "$dir/session.jsonl" -c "$dir/flip.json" 2>"$dir/err" || rc=$?
[ "$rc" = 2 ] || failed "--replay with -c: exit $rc, $(cat "$dir/err")"
exit $status
