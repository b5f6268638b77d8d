#!/usr/bin/env bash
# Runs one golden case of the adrsvc command and compares what it printed and
# its exit code with the case file.
#
#   cli_golden.sh ADRSVC CASE_FILE
#
# A case file:
#   $ adrsvc ARGS...            the command line (split as the shell does, quotes
#                               kept: 'pc1 ' is one word; no globbing)
#   # netns: SHELL LINE         optional: run in fresh network, UTS and mount
#                               namespaces (host name adrsvc-test), after this
#                               setup line; skipped (77) without root
#   exit N
#   --- stdout
#   ...
#   --- stderr
#   ...
# The command runs in the case file's folder, so --config paths are relative
# to it. ADRSVC_UPDATE_GOLDEN=1 rewrites the case file from what ran.
set -euo pipefail
# Services named by the environment would answer instead of the sample.
unset ADRSVC_TRANSPORT_DIR
adrsvc=$1 case_file=$2
source "$(dirname "$0")/no_services_lib.sh"

command_line=$(sed -n '1s/^\$ adrsvc //p' "$case_file")
netns_setup=$(sed -n 's/^# netns: //p' "$case_file")
set -f
eval "args=($command_line)"
set +f

out=$(mktemp) err=$(mktemp) actual=$(mktemp)
trap 'rm -rf "$out" "$err" "$actual" ${ADRSVC_TEST_RUNTIME:-}' EXIT

cd "$(dirname "$case_file")"
netns_line=$(grep -m1 '^# netns' "$case_file" || true)
rc=0
if [ -n "$netns_line" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net --uts --mount true 2>/dev/null; then
    echo "skipped: needs root for network namespaces: ${case_file##*/}"
    exit 77
  fi
  unshare --net --uts --mount -- bash -c 'set -e; '"$HIDE_SERVICES"'; hostname adrsvc-test; ip link set lo up; '"${netns_setup:-true}"'
      exec "$@"' _ "$adrsvc" "${args[@]}" >"$out" 2>"$err" || rc=$?
else
  without_default_services "$adrsvc" "${args[@]}" >"$out" 2>"$err" || rc=$?
fi

{
  echo "\$ adrsvc $command_line"
  [ -z "$netns_line" ] || echo "$netns_line"
  echo "exit $rc"
  echo "--- stdout"
  cat "$out"
  echo "--- stderr"
  cat "$err"
} >"$actual"

if [ "${ADRSVC_UPDATE_GOLDEN:-}" = 1 ]; then
  cp "$actual" "$case_file"
  echo "updated ${case_file##*/}"
  exit 0
fi
diff -u --label "expected ${case_file##*/}" --label actual "$case_file" "$actual"
