#!/usr/bin/env bash
# adrsvc as a process: a run ended by a signal removes its private transport
# directory, also while its emulator binds (one killed outright is removed
# by the next run), output that cannot be written fails the run while a
# reader that went away ends it quietly, a closed standard output is an
# error, and the commands the shell runs inherit none of its descriptors.
#
#   cli_process.sh ADRSVC CASE_DIR STALL_MODULE
#
# STALL_MODULE (stall_binding.c) is preloaded to hold the emulator while its
# first socket is bound but not yet listening.
set -euo pipefail
# Services named by the environment would answer instead of the sample.
unset ADRSVC_TRANSPORT_DIR
adrsvc=$1 cases=$2 stall=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
failed() { echo "FAILED: $*"; status=1; }
ulimit -c 0  # the signals that dump core

# Starts a run that waits for a reply that never comes, with its private
# directory under $dir/tmp; its process id in $pid once its sockets exist.
start_waiting_run() {
  mkdir -p "$dir/tmp"
  local before; before=$(find "$dir/tmp" -name '*.sock' | wc -l)
  # Every signal at its default action: a background job of a script starts
  # with SIGINT and SIGQUIT ignored, and a run keeps an ignored signal ignored.
  TMPDIR=$dir/tmp env --default-signal "$adrsvc" -q --config "$cases/drop.json" --timeout 60 \
    show vsan 1 >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    [ "$(find "$dir/tmp" -name '*.sock' | wc -l)" -gt "$before" ] && return 0
    sleep 0.05
  done
  failed "$1: the emulator never started"
}

# Each signal whose default action ends a process.
for sig in HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 ALRM TERM STKFLT XCPU XFSZ VTALRM \
           PROF IO PWR SYS RTMIN RTMIN+5 RTMAX; do
  start_waiting_run "SIG$sig"
  kill -s "$sig" "$pid"
  rc=0; wait "$pid" || rc=$?
  [ "$rc" -gt 128 ] || failed "SIG$sig: exit $rc, expected death by the signal"
  [ -z "$(ls -A "$dir/tmp")" ] || failed "SIG$sig left $(find "$dir/tmp")"
  rm -rf "$dir/tmp"
done

# SIGKILL leaves the directory; the next run removes it, but not the one of
# a run still going, however old.
start_waiting_run SIGKILL
kill -s KILL "$pid"; wait "$pid" || true
killed=$(ls "$dir/tmp")
start_waiting_run "a run going on"
going=$(ls "$dir/tmp" | grep -v -x -F "$killed")
touch -d '1 hour ago' "$dir/tmp/$killed" "$dir/tmp/$going"
TMPDIR=$dir/tmp "$adrsvc" -q show vsan 1 >/dev/null || failed "the run after SIGKILL failed"
[ "$(ls "$dir/tmp")" = "$going" ] ||
  failed "after SIGKILL, the next run left '$(ls "$dir/tmp")' instead of '$going'"
kill "$pid"; wait "$pid" || true
rm -rf "$dir/tmp"

# A signal while the emulator binds, when its first socket is bound and not
# yet listening: it goes with the rest. Killed outright there, the next run
# removes it all.
start_stalled_run() {
  mkdir -p "$dir/tmp"
  rm -f "$dir/stalled"
  # The module is loaded before a sanitizer's runtime, which would refuse it.
  TMPDIR=$dir/tmp ADRSVC_TEST_STALL_MARK=$dir/stalled LD_PRELOAD=$stall \
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    env --default-signal "$adrsvc" -q --config "$cases/drop.json" --timeout 60 show vsan 1 \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do [ -e "$dir/stalled" ] && break; sleep 0.05; done
  [ -n "$(find "$dir/tmp" -type s)" ] ||
    failed "$1: no socket bound in the private directory: $(find "$dir/tmp")"
}
for sig in TERM INT HUP RTMAX; do
  start_stalled_run "SIG$sig"
  kill -s "$sig" "$pid"
  rc=0; wait "$pid" || rc=$?
  [ "$rc" -gt 128 ] || failed "SIG$sig while binding: exit $rc, expected death by the signal"
  [ -z "$(ls -A "$dir/tmp")" ] || failed "SIG$sig while binding left $(find "$dir/tmp")"
  rm -rf "$dir/tmp"
done
start_stalled_run "SIGKILL while binding"
kill -s KILL "$pid"; wait "$pid" || true
touch -d '1 hour ago' "$dir/tmp"/adrsvc.*
TMPDIR=$dir/tmp "$adrsvc" -q show vsan 1 >/dev/null || failed "the run after SIGKILL while binding failed"
[ -z "$(ls -A "$dir/tmp")" ] || failed "after SIGKILL while binding, the next run left $(find "$dir/tmp")"
rm -rf "$dir/tmp"

# Output to a full device is a failure, for answers and help alike.
for args in "check ip 10.0.0.1" "-q show vsan 10" "--help"; do
  rc=0; "$adrsvc" $args >/dev/full 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && grep -q "cannot write standard output: No space left on device" "$dir/err" ||
    failed "'$args' >/dev/full: exit $rc, $(cat "$dir/err")"
done

# A reader that has gone: the run ends by SIGPIPE, says nothing, and still
# removes its private directory.
mkdir "$dir/tmp"
for args in "-q show ip interface brief" "check ip 10.0.0.1" "--help"; do
  echo 0 >"$dir/rc"
  { sleep 0.3; TMPDIR=$dir/tmp "$adrsvc" $args 2>"$dir/err" || echo $? >"$dir/rc"; } | true
  rc=$(cat "$dir/rc")
  [ "$rc" = 141 ] && [ ! -s "$dir/err" ] ||
    failed "'$args' into a closed pipe: exit $rc, $(cat "$dir/err")"
done
[ -z "$(ls -A "$dir/tmp")" ] || failed "a closed pipe left $(find "$dir/tmp")"
rm -rf "$dir/tmp"

# A standard output closed at start is an error; closed input and error
# output are not.
for redirect in ">&-" "<&- >&-"; do
  rc=0; eval "\"\$adrsvc\" -q show ip interface eth1 $redirect" 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && grep -q "cannot write standard output: Bad file descriptor" "$dir/err" ||
    failed "'$redirect': exit $rc, $(cat "$dir/err")"
done
rc=0; "$adrsvc" show ip interface eth1 <&- >&- 2>&- || rc=$?
[ "$rc" = 1 ] || failed "fds 0 to 2 closed: exit $rc"
rc=0; "$adrsvc" show ip interface eth1 <&- 2>&- >"$dir/out" || rc=$?
[ "$rc" = 0 ] && grep -q "Internet address" "$dir/out" || failed "fds 0 and 2 closed: exit $rc"

# The commands the library runs through the shell (here ip, for an address)
# see no descriptor of adrsvc's own: not the file that collects their
# errors, nor the standard error saved meanwhile.
mkdir "$dir/bin"
cat >"$dir/bin/ip" <<'EOF'
#!/bin/sh
echo called >>"$FD_LOG.calls"
for fd in /proc/$$/fd/*; do
  n=${fd##*/}
  [ "$n" -gt 2 ] && [ "$(readlink "$fd")" != "$0" ] && echo "$n $(readlink "$fd")"
done >>"$FD_LOG"
true
EOF
chmod +x "$dir/bin/ip"
# Its standard error is a file of $dir, so a copy of it is seen; the shell's
# own pipes and saved descriptors are not adrsvc's.
: >"$dir/fds"
FD_LOG=$dir/fds PATH=$dir/bin:$PATH "$adrsvc" -q lookup 10.9.9.9 --kernel --shell >/dev/null \
  2>"$dir/adrsvc.err" || true
[ -s "$dir/fds.calls" ] || failed "lookup --kernel --shell did not run ip"
extra=$(grep -E "$dir/adrsvc|\(deleted\)|socket:" "$dir/fds" | tr '\n' ' ' || true)
[ -z "$extra" ] || failed "the shell's commands inherit $extra"
exit $status
