#!/usr/bin/env bash
# Which services adrsvc asks and how long it waits: --timeout caps each
# request's wait without shortening the library's own limits; services at
# the platform's default directory answer when they run there, the built-in
# sample when none do; a directory the transport refuses is named with why.
#
#   cli_services.sh ADRSVC ADRSVC_EMUD
# As root the default directory is /run/adrsvc: that part runs in a private
# mount namespace with a memory file system over /run, never on the real one.
set -euo pipefail
adrsvc=$1 emud=$2
source "$(dirname "$0")/daemon_lib.sh"
unset ADRSVC_TRANSPORT_DIR ADRSVC_WAIT_UNIT_MS
status=0
failed() { echo "FAILED: $*"; status=1; }

# The sample switch with one fault on every request of one message type.
with_fault() {
  "$emud" --print-sample | python3 -c '
import json, sys
d = json.load(sys.stdin)
d["faults"] = [{"type": int(sys.argv[1]), "fault": sys.argv[2], "value": int(sys.argv[3])}]
print(json.dumps(d))' "$@"
}
with_fault 6016 delay_ms 1000 >"$dir/late.json"  # a VRRP router state 1 s late
with_fault 0 drop 0 >"$dir/drop.json"

# Runs adrsvc ARGS...; its exit code in $rc, seconds taken in $took.
timed() {
  local start; start=$(date +%s.%N)
  rc=0; "$adrsvc" -q "$@" >"$dir/out" 2>"$dir/err" || rc=$?
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
}
longer() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }

# ---- --timeout --------------------------------------------------------------
# The VRRP router state waits 2 units (2 s) of its own: a reply 1 s late
# comes in time under any cap above that, and not under one below.
for cap in 3 10; do
  timed --config "$dir/late.json" --timeout "$cap" show vrrp-state pc2.100 2
  [ "$rc" = 0 ] && grep -q "02 02 64 00" "$dir/out" ||
    failed "--timeout $cap, reply 1 s late: exit $rc after ${took}s, $(cat "$dir/err")"
done
timed --config "$dir/late.json" --timeout 0.3 show vrrp-state pc2.100 2
[ "$rc" = 1 ] && grep -q "no reply in time" "$dir/err" ||
  failed "--timeout 0.3, reply 1 s late: exit $rc, $(cat "$dir/err")"
# A reply that never comes: the library's own 2 s limit ends the wait under
# a longer cap, the cap under a shorter one (not the 30 s of VSAN's limit).
timed --config "$dir/drop.json" --timeout 10 show vrrp-state pc2.100 2
[ "$rc" = 1 ] && longer "$took" 1.8 && ! longer "$took" 9 ||
  failed "--timeout 10, no reply, 2 s limit: exit $rc after ${took}s"
timed --config "$dir/drop.json" --timeout 1 show vsan 1
[ "$rc" = 1 ] && longer "$took" 0.9 && ! longer "$took" 9 && grep -q "no reply in time" "$dir/err" ||
  failed "--timeout 1, no reply, 30 s limit: exit $rc after ${took}s, $(cat "$dir/err")"

# Every wait's --timeout means the same before the command, after its group
# and after its arguments. wait vrrp names the last answer the service gave,
# not the poll cut short at the deadline (each reply 20 ms late).
with_fault 1488 delay_ms 20 >"$dir/vrrp20.json"
for form in "--timeout 0.3 wait vrrp 10.20.1.254 backup" "wait --timeout 0.3 vrrp 10.20.1.254 backup" \
  "wait vrrp 10.20.1.254 backup --timeout 0.3"; do
  read -r -a args <<<"$form"
  timed --config "$dir/vrrp20.json" "${args[@]}"
  [ "$rc" = 1 ] && longer "$took" 0.29 && ! longer "$took" 5 &&
    grep -q "not backup after .* ms (.* polls every 100 ms; last answer: master)$" "$dir/err" ||
    failed "$form: exit $rc after ${took}s, $(cat "$dir/err")"
done
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  for what in "address 10.99.9.9" "default-route"; do
    for form in "--timeout 0.3 wait $what" "wait --timeout 0.3 $what" "wait $what --timeout 0.3"; do
      read -r -a args <<<"$form"
      start=$(date +%s.%N)
      rc=0; unshare --net "$adrsvc" "${args[@]}" >/dev/null 2>"$dir/err" || rc=$?
      took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
      [ "$rc" = 1 ] && longer "$took" 0.29 && ! longer "$took" 5 && grep -q "after 0.3 s" "$dir/err" ||
        failed "$form: exit $rc after ${took}s, $(cat "$dir/err")"
    done
  done
else
  echo "SKIP --timeout of wait address and wait default-route: needs root for a network namespace"
fi
rc=0; "$adrsvc" --timeout 1 wait vrrp 10.20.1.254 master --timeout 2 2>"$dir/err" || rc=$?
[ "$rc" = 2 ] && grep -q -- "--timeout: given twice" "$dir/err" || failed "--timeout twice: exit $rc, $(cat "$dir/err")"

# ---- A directory the transport refuses, or one where nobody serves ---------
mkdir -m 775 "$dir/shared"
chmod 775 "$dir/shared"  # whatever the umask
ln -s "$dir/shared" "$dir/link"
mkdir "$dir/empty"
while IFS='|' read -r where command expected; do
  read -r -a args <<<"$command"
  rc=0; "$adrsvc" --transport "$dir/$where" "${args[@]}" >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && [ "$(cat "$dir/err")" = "adrsvc: $expected" ] ||
    failed "--transport $where ${args[*]}: exit $rc, $(cat "$dir/err"), expected: $expected"
done <<EOF_CASES
shared|show vsan 10|show vsan: cannot use $dir/shared: writable by group or others, refused
shared|show ip interface eth1|show ip interface: cannot use $dir/shared: writable by group or others, refused
link|show vsan 10|show vsan: cannot use $dir/link: is a symbolic link, refused
empty|show ip interface eth1|show ip interface: no services at $dir/empty: no service socket fe000000-35.sock
empty|show vrrp 10.20.1.254|show vrrp: no services at $dir/empty: no service socket fe000000-70.sock
empty|show vrrp-state eth1|show vrrp-state: no services at $dir/empty: no service socket fe000000-70.sock
empty|wait vrrp 10.20.1.254 master|wait vrrp: no services at $dir/empty: no service socket fe000000-70.sock
empty|show context 00|show context: no services at $dir/empty: no service socket fe000000-36.sock
EOF_CASES

# Services that end while a request waits: said so at once.
"$emud" -c "$dir/drop.json" -d "$dir/ending" >/dev/null 2>"$dir/emud.err" &
pid=$!
wait_for "$dir/emud.err" serving
"$adrsvc" --transport "$dir/ending" --timeout 20 show vsan 1 >/dev/null 2>"$dir/err" &
asking=$!
sleep 0.5
kill "$pid"; wait "$pid" || true; pid=
rc=0; wait "$asking" || rc=$?
[ "$rc" = 1 ] && grep -q "show vsan: the services at $dir/ending ended while asked: VSAN 1: " "$dir/err" ||
  failed "services ending mid-request: exit $rc, $(cat "$dir/err")"

# ---- The platform's default directory ---------------------------------------
# Body run where the default directory is $1 (made by the daemon).
default_dir_cases() {
  local default=$1
  out=$("$adrsvc" show ip interface vsan1 2>"$dir/err") || failed "no services: $(cat "$dir/err")"
  grep -q "10.1.1.1/24" <<<"$out" && grep -q "built-in sample" "$dir/err" ||
    failed "no services at $default: not the sample with its note: $out $(cat "$dir/err")"

  echo '{"interfaces": [{"name": "vsan1", "addresses": ["10.99.1.1/24"]}]}' >"$dir/live.json"
  "$emud" -c "$dir/live.json" >/dev/null 2>"$dir/emud.err" &
  pid=$!
  wait_for "$dir/emud.err" "serving $default"
  out=$("$adrsvc" show ip interface vsan1 2>"$dir/err") || failed "live services: $(cat "$dir/err")"
  grep -q "10.99.1.1/24" <<<"$out" && [ ! -s "$dir/err" ] ||
    failed "services at $default: not asked: $out $(cat "$dir/err")"
  out=$("$adrsvc" --sample show ip interface vsan1 2>"$dir/err") || failed "--sample: $(cat "$dir/err")"
  grep -q "10.1.1.1/24" <<<"$out" && grep -q "built-in sample" "$dir/err" ||
    failed "--sample with services at $default: $out $(cat "$dir/err")"

  # Killed outright, the daemon leaves its sockets: nobody answers there, and
  # every query says so (with -q too) rather than answer from the sample.
  kill -KILL "$pid"; wait "$pid" || true; pid=
  # Each names the socket of the service it asks.
  while IFS='|' read -r words socket command; do
    read -r -a args <<<"$command"
    local stale="no services at $default: $socket is left by a service that ended (--sample: the built-in sample switch)"
    rc=0; out=$("$adrsvc" "${args[@]}" 2>"$dir/err") || rc=$?
    [ "$rc" = 1 ] && [ -z "$out" ] && [ "$(cat "$dir/err")" = "adrsvc: $words: $stale" ] ||
      failed "stale sockets at $default, $command: exit $rc, $out $(cat "$dir/err")"
  done <<EOF_CASES
show ip interface|fe000000-35.sock|show ip interface vsan1
lookup|fe000000-35.sock|-q lookup 10.20.1.1
wait vrrp|fe000000-70.sock|-q wait vrrp 10.20.1.254 master --timeout 1
wait vrrp|fe000000-70.sock|wait vrrp 10.20.1.254 master --timeout 1
EOF_CASES
  # The sample answers only when asked for.
  out=$("$adrsvc" -q --sample lookup 10.20.1.1 2>"$dir/err") && grep -q "ips1-1" <<<"$out" ||
    failed "--sample with stale sockets at $default: $out $(cat "$dir/err")"

  # A default directory the transport refuses is not asked: said so.
  chmod 0777 "$default"
  rc=0; "$adrsvc" show ip interface vsan1 >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && [ "$(cat "$dir/err")" = "adrsvc: show ip interface: cannot use $default: writable by group or others, refused (--sample: the built-in sample switch)" ] ||
    failed "refused default directory: exit $rc, $(cat "$dir/err")"
  # One without sockets.
  chmod 0755 "$default"
  rm -rf "$default"/*
  rc=0; "$adrsvc" -q show vsan 1 >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && grep -q "no services at $default: no service socket" "$dir/err" ||
    failed "empty default directory: exit $rc, $(cat "$dir/err")"
}

if [ "$(id -u)" = 0 ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    export -f default_dir_cases failed wait_for
    export adrsvc emud dir
    unshare --mount --propagation private bash -c '
      set -euo pipefail
      mount -t tmpfs -o mode=0755 adrsvc-test /run
      status=0 pid=
      trap "[ -z \"\$pid\" ] || kill -KILL \$pid 2>/dev/null || true" EXIT
      default_dir_cases /run/adrsvc
      exit $status' || status=1
  else
    echo "SKIP the default directory: no private mount namespace here"
  fi
else
  export XDG_RUNTIME_DIR=$dir/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  default_dir_cases "$XDG_RUNTIME_DIR/adrsvc"
fi
exit $status
