#!/usr/bin/env bash
# Runs the docs' snippets and fails on any that failed or printed the stack
# filler (a variable it never set). As root it runs them in a network
# namespace whose default route names no gateway, the case where the
# gateway call leaves its output untouched.
set -euo pipefail
harness=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  unshare --net -- bash -c 'set -e; ip link set lo up
      ip link add ips1-1 type veth peer name ips1-1p; ip link set ips1-1 up
      ip route add default dev ips1-1; exec "$0"' "$harness" >"$out" 2>&1 || rc=$?
else
  echo "not root: the snippets run with this machine's routes"
  "$harness" >"$out" 2>&1 || rc=$?
fi
cat "$out"
[ "$rc" -eq 0 ] || { echo "FAIL: a snippet failed (exit $rc)"; exit 1; }
if grep -nE '171\.171\.171\.171|abababab|ab ab ab ab' "$out"; then
  echo "FAIL: a snippet printed memory it never set"
  exit 1
fi
