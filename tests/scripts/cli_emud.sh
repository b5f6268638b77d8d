#!/usr/bin/env bash
# adrsvc-emud as a user meets it: its options, a running daemon reloading its
# switch description on SIGHUP (keeping the old one when the new one is bad),
# its --trace lines, and the switch descriptions it refuses.
#
#   cli_emud.sh ADRSVC ADRSVC_EMUD
set -euo pipefail
adrsvc=$1 emud=$2
source "$(dirname "$0")/daemon_lib.sh"
# Each daemon writes logs of its own: the shell empties a log in the child it
# starts, so a wait on a log shared with the daemon before could still find
# that one's "serving".
status=0
failed() { echo "FAILED: $*"; status=1; }

# ---- Options --------------------------------------------------------------
for help in --help -h; do
  out=$("$emud" "$help") || failed "$help exits non-zero"
  grep -q -- '--print-sample' <<<"$out" || failed "$help lists no --print-sample"
done
[ "$("$emud" --version)" = "$("$adrsvc" --version | sed 's/^adrsvc /adrsvc-emud /')" ] ||
  failed "--version differs from the front end's version"
for bad in "--frob" "-d" "extra"; do
  rc=0; "$emud" $bad >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 2 ] && grep -q "try --help" "$dir/err" || failed "'$bad': exit $rc, $(cat "$dir/err")"
done
rc=0; "$emud" -d "" 2>"$dir/err" || rc=$?
[ "$rc" = 2 ] && grep -q "empty" "$dir/err" || failed "-d '': exit $rc, $(cat "$dir/err")"

# The printed sample is a description the daemon serves as its own.
"$emud" --print-sample >"$dir/sample.json"
"$emud" -c "$dir/sample.json" -d "$dir/t" >"$dir/sample.log" 2>&1 &
pid=$!
wait_for "$dir/sample.log" serving
[ "$("$adrsvc" -q --transport "$dir/t" show ip interface brief)" = "$("$adrsvc" -q show ip interface brief)" ] ||
  failed "the printed sample answers otherwise than the built-in one"
kill "$pid"; wait "$pid" || true; pid=

# ---- Who may ask: --socket-mode and --socket-group -------------------------
rc=0; "$emud" --socket-mode 0999 2>"$dir/err" || rc=$?
[ "$rc" = 2 ] && grep -q "octal" "$dir/err" || failed "--socket-mode 0999: exit $rc, $(cat "$dir/err")"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && getent group users >/dev/null; then
  chmod 0755 "$dir"  # others may reach the transport directory inside
  "$emud" -d "$dir/g" --socket-mode 0660 --socket-group users >"$dir/group.log" 2>&1 &
  pid=$!
  wait_for "$dir/group.log" serving
  [ "$(stat -c '%a %G' "$dir/g/fe000000-35.sock")" = "660 users" ] ||
    failed "service socket is $(stat -c '%a %G' "$dir/g/fe000000-35.sock")"
  # nobody, with the supplementary groups given, asks the daemon.
  as_nobody() {
    setpriv --reuid=nobody --regid=nogroup "$1" "$adrsvc" -q --transport "$dir/g" show ip interface eth1
  }
  rc=0; as_nobody --clear-groups >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] || failed "a user outside the group: exit $rc, $(cat "$dir/err")"
  as_nobody --groups=users >/dev/null 2>"$dir/err" ||
    failed "a member of the group was not answered: $(cat "$dir/err")"
  kill "$pid"; wait "$pid" || true; pid=
  chmod 0700 "$dir"
else
  echo "SKIP socket group: needs root, setpriv and a group 'users'"
fi

# ---- SIGHUP reload --------------------------------------------------------
conf=$dir/switch.json
echo '{"interfaces": [{"name": "vsan2", "addresses": ["10.2.2.1/24"]}]}' >"$conf"
"$emud" -c "$conf" -d "$dir/t" >"$dir/reload.out" 2>"$dir/reload.err" &
pid=$!
wait_for "$dir/reload.err" serving
brief() { "$adrsvc" --transport "$dir/t" -j show ip interface brief; }
grep -q '"10.2.2.1"' <<<"$(brief)" || failed "first description not served: $(brief)"
echo '{"interfaces": [{"name": "pc7", "addresses": ["10.7.7.1/24"]}]}' >"$conf"
kill -HUP "$pid"
wait_for "$dir/reload.err" "reloaded $conf"
grep -q '"10.7.7.1"' <<<"$(brief)" || failed "reloaded description not served: $(brief)"
echo '{"interfaces": [{"name": "pc7", "adresses": []}]}' >"$conf"
kill -HUP "$pid"
wait_for "$dir/reload.err" "reload refused"
grep -q "unknown key" "$dir/reload.err" || failed "refused reload does not say why: $(cat "$dir/reload.err")"
grep -q '"10.7.7.1"' <<<"$(brief)" || failed "old description lost after a bad reload: $(brief)"
# SIGUSR1: one status line, the daemon serving on.
kill -USR1 "$pid"
wait_for "$dir/reload.err" "adrsvc-emud: status: 35: connections"
grep -q '"10.7.7.1"' <<<"$(brief)" || failed "not serving after SIGUSR1: $(brief)"
kill "$pid"; wait "$pid" || failed "daemon did not stop cleanly after reloads"; pid=
[ -z "$(ls -A "$dir/t")" ] || failed "sockets left after stop: $(ls "$dir/t")"

# ---- ADRSVC_TRANSPORT_DIR and --trace -------------------------------------
# Standard output holds the trace alone, so every line of it is JSON; the
# status lines go to standard error.
"$emud" --trace -d "$dir/t" >"$dir/trace.out" 2>"$dir/trace.err" &
pid=$!
wait_for "$dir/trace.err" serving
ADRSVC_TRANSPORT_DIR=$dir/t "$adrsvc" show ip interface eth1 >"$dir/out" 2>"$dir/err2" ||
  failed "query through ADRSVC_TRANSPORT_DIR failed: $(cat "$dir/err2")"
[ -s "$dir/err2" ] && failed "note on standard error with running services: $(cat "$dir/err2")"
ADRSVC_TRANSPORT_DIR=$dir/t "$adrsvc" show vrrp-state ips1-2 >/dev/null 2>&1 || true
wait_for "$dir/trace.out" '"outcome":"reject"'
python3 - "$dir/trace.out" <<'PY' || status=1
import json, sys
records = [json.loads(l) for l in open(sys.argv[1])]
keys = {"time", "peer", "direction", "service", "type", "token", "length", "fields"}
bad = [r for r in records if not keys <= r.keys()]
if bad:
    sys.exit(f"FAILED: trace lines without {keys}: {bad}")
req = [r for r in records if r["direction"] == "request" and r["type"] == 1193]
if not req or req[0]["fields"].get("interface", {}).get("name") != "eth1":
    sys.exit(f"FAILED: no 1193 request for eth1 in the trace: {records}")
replies = [r for r in records if r["direction"] == "reply" and r["token"] == req[0]["token"]]
if not replies or replies[0]["outcome"] != "reply" or replies[0]["fields"].get("count") != 3:
    sys.exit(f"FAILED: the 1193 reply is not traced with its count: {records}")
vrrp = [r for r in records if r["type"] == 1489 and r["direction"] == "request"]
if not vrrp or vrrp[0]["fields"]["interface"]["name"] != "ips1-2":
    sys.exit(f"FAILED: the VRRP state request is not decoded: {records}")
PY
kill "$pid"; wait "$pid" || true; pid=

# The brief's text table, as its -j form, asks the services once: the list.
for form in "" "-j"; do
  log=$dir/brief$form
  "$emud" --trace -d "$dir/t" >"$log.out" 2>"$log.err" &
  pid=$!
  wait_for "$log.err" serving
  "$adrsvc" --transport "$dir/t" $form show ip interface brief >/dev/null ||
    failed "brief $form through the daemon failed"
  kill "$pid"; wait "$pid" || true; pid=
  requests=$(grep -c '"direction":"request"' "$log.out" || true)
  [ "$requests" = 1 ] || failed "brief $form: $requests requests, not 1: $(cat "$log.out")"
done
# ---- --record: a new file, or with --append one of its own ---------------
echo old >"$dir/rec"
ln -s "$dir/rec" "$dir/rec-link"
for args in "--record $dir/rec" "--record $dir/rec-link" "--record $dir/rec-link --append"; do
  rc=0; "$emud" -d "$dir/t" $args >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && [ "$(cat "$dir/rec")" = old ] || failed "$args: exit $rc, $(cat "$dir/err")"
done
"$emud" -d "$dir/t" --record "$dir/rec" --append >/dev/null 2>"$dir/append.err" &
pid=$!
wait_for "$dir/append.err" serving
"$adrsvc" -q --transport "$dir/t" show ip interface brief >/dev/null
kill "$pid"; wait "$pid" || failed "--append: the daemon did not stop cleanly"; pid=
[ "$(head -n 1 "$dir/rec")" = old ] && grep -q '"outcome":"reply"' "$dir/rec" ||
  failed "--append did not add to the recording: $(head -c 300 "$dir/rec")"

# ---- Refused descriptions: file, line, column and JSON path ---------------
while IFS='|' read -r text expected; do
  printf '%b' "$text" >"$conf"
  rc=0; "$emud" -c "$conf" -d "$dir/t" >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && [ "$(cat "$dir/err")" = "adrsvc-emud: $conf:$expected" ] ||
    failed "exit $rc for $text: $(cat "$dir/err"), expected ...:$expected"
done <<'EOF_CASES'
{"interfaces": [{"name": "eth1",\n  "adresses": []}]}|2:3: interfaces[0].adresses: unknown key "adresses"
{"vrrp": {"master": []}}|1:11: vrrp.master: unknown key "master"
{"interfaces": [{"name": "eth1", "addresses": ["10.0.0.1/-5"]}]}|1:48: interfaces[0].addresses[0]: bad prefix length: "10.0.0.1/-5"
{"interfaces": [{"name": "eth1\\u0000x"}]}|1:18: interfaces[0].name: a string holds a NUL character (\u0000)
{"interfaces": [{"name": "eth1",\n  "name": "pc1"}]}|2:3: interfaces[0].name: the key "name" is given twice in one object
{"x\\u001b\\u202e": 1}|1:2: x\x1b\u202e: unknown key "x\x1b\u202e"
{"vsans": [{"vsan": 1e999}]}|1:13: vsans[0].vsan: number overflow parsing '1e999'
{"timeline": [{"at_ms": 5}, {"at_ms": 3}]}|1:30: timeline[1].at_ms: steps must come in rising order of at_ms (the one before is at 5)
{"timeline": [{"at_ms": 5, "vsan": []}]}|1:28: timeline[0].vsan: unknown key "vsan"
{"timeline": [{"at_ms": 5, "interfaces": [{"name": "pc1", "addresses": ["10.0.0.1/33"]}]}]}|1:73: timeline[0].interfaces[0].addresses[0]: bad prefix length: "10.0.0.1/33"
{"timeline": [{"at_ms": 500}], "repeat_ms": 500}|1:32: repeat_ms: must be greater than the last step's at_ms (500)
{"timeline": [{"at_ms": 5, "down": [34]}]}|1:37: timeline[0].down[0]: not a service of the emulator (35, 70 or 36): 34
{"vsans": [\n  {"vsan": 1},\n  {"vsan": 99999999999}]}|3:4: vsans[1].vsan: expected a number from 0 to 4294967295
{"vrrp": {"router_state": [{"interface": "pc1", "vrid": 256, "state": "00"}]}}|1:49: vrrp.router_state[0].vrid: expected a number from 0 to 255
{"generate": 5}|1:2: generate: expected an object
{"generate": {"addresses": "many"}}|1:15: generate.addresses: expected a number from 0 to 1000000
{"generate": {"addresses": 1000001}}|1:15: generate.addresses: expected a number from 0 to 1000000
{"interfaces": []}\0junk|1:19: a NUL byte in the text
{"interfaces": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}|1:47: arrays and objects nested more than 32 deep
EOF_CASES

# The size limit: a description past it is refused before it is parsed; the
# bulk of "generate" stays possible.
head -c 16777217 /dev/zero | tr '\0' ' ' >"$conf"
rc=0; "$emud" -c "$conf" -d "$dir/t" >/dev/null 2>"$dir/err" || rc=$?
[ "$rc" = 1 ] && grep -q "^adrsvc-emud: $conf:1:1: the description has 16777217 bytes; at most 16777216" "$dir/err" ||
  failed "an oversized description: exit $rc, $(cat "$dir/err")"
# As many values as it may hold, in the smallest text: refused before it is
# parsed, whatever its size.
{ printf '['; head -c 2000000 /dev/zero | tr '\0' '[' | sed 's/\[/{},/g'; printf '{}]'; } >"$conf"
rc=0; "$emud" -c "$conf" -d "$dir/t" >/dev/null 2>"$dir/err" || rc=$?
[ "$rc" = 1 ] && grep -q "^adrsvc-emud: $conf:1:1: the description holds some .* values; at most 2000000" "$dir/err" ||
  failed "a description of too many values: exit $rc, $(cat "$dir/err")"
echo '{"generate": {"addresses": 100000}}' >"$conf"
"$emud" -c "$conf" -d "$dir/t" >"$dir/generate.log" 2>&1 &
pid=$!
wait_for "$dir/generate.log" serving
"$adrsvc" -q -j --transport "$dir/t" show ip interface ips9-1 | grep -q '"10.128.0.0"' ||
  failed "the generated addresses are not served"
kill "$pid"; wait "$pid" || true; pid=
exit $status
