#!/usr/bin/env bash
# adrsvc as a process: an interrupted run removes its private transport
# directory, output that cannot be written fails the run, and closed
# standard descriptors do not swallow the embedded emulator.
#
#   cli_process.sh ADRSVC CASE_DIR
set -euo pipefail
# Services named by the environment would answer instead of the sample.
unset ADRSVC_TRANSPORT_DIR
adrsvc=$1 cases=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
failed() { echo "FAILED: $*"; status=1; }

# A run waiting for a reply that never comes, interrupted by each signal.
for sig in INT TERM HUP; do
  mkdir "$dir/tmp"
  TMPDIR=$dir/tmp "$adrsvc" -q --config "$cases/drop.json" --timeout 60 show vsan 1 \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    [ -n "$(find "$dir/tmp" -name '*.sock' 2>/dev/null)" ] && break
    sleep 0.05
  done
  [ -n "$(find "$dir/tmp" -name '*.sock')" ] || failed "SIG$sig: the emulator never started"
  kill -s "$sig" "$pid"
  rc=0; wait "$pid" || rc=$?
  [ "$rc" -gt 128 ] || failed "SIG$sig: exit $rc, expected death by the signal"
  [ -z "$(ls -A "$dir/tmp")" ] || failed "SIG$sig left $(find "$dir/tmp")"
  rm -rf "$dir/tmp"
done

# Output to a full device is a failure, for answers and help alike.
for args in "check ip 10.0.0.1" "-q show vsan 10" "--help"; do
  rc=0; "$adrsvc" $args >/dev/full 2>"$dir/err" || rc=$?
  [ "$rc" = 1 ] && grep -q "cannot write standard output: No space left on device" "$dir/err" ||
    failed "'$args' >/dev/full: exit $rc, $(cat "$dir/err")"
done

# Descriptors 0 and 1 closed at start: the answer still comes through the
# emulator (the first line is printed before the library queries it).
rc=0; "$adrsvc" -q show ip interface eth1 <&- >&- 2>"$dir/err" || rc=$?
[ "$rc" = 0 ] && [ ! -s "$dir/err" ] || failed "fds 0 and 1 closed: exit $rc, $(cat "$dir/err")"
rc=0; "$adrsvc" show ip interface eth1 <&- >&- 2>&- || rc=$?
[ "$rc" = 0 ] || failed "fds 0 to 2 closed: exit $rc"
exit $status
