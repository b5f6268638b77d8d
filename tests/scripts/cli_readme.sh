#!/usr/bin/env bash
# The README shows what the command prints: the quick start's output is the
# golden case of the same command (standard error, then standard output, as
# a terminal shows them), and every "$ adrsvc ..." line of the command tour
# is run and must print what follows it (both streams; the note about the
# built-in sample switch, which the tour says it leaves out, dropped).
#
#   cli_readme.sh README GOLDEN ADRSVC
set -euo pipefail
# Services named by the environment would answer instead of the sample.
unset ADRSVC_TRANSPORT_DIR
readme=$1 golden=$2 adrsvc=$3
source "$(dirname "$0")/no_services_lib.sh"
trap 'rm -rf ${ADRSVC_TEST_RUNTIME:-}' EXIT
status=0

# The third fence after the heading opens the output block (the first two hold
# the command).
shown=$(awk '/^## Quick start/ {on = 1; next} on && /^```/ {if (++fence == 4) exit; next} on && fence == 3' "$readme")
printed=$(sed -n '/^--- stderr$/,${/^--- /d;p}' "$golden"; sed -n '/^--- stdout$/,/^--- stderr$/{/^--- /d;p}' "$golden")
if [ "$shown" != "$printed" ]; then
  echo "README's quick start output differs from ${golden##*/}:"
  diff <(echo "$shown") <(echo "$printed") || true
  status=1
fi

tour=$(awk '/^## Command tour/ {on = 1; next} on && /^```/ {if (++fence == 2) exit; next} on && fence == 1' "$readme")
[ -n "$tour" ] || { echo "README has no command tour"; exit 1; }
expected= actual= commands=0
run_one() {
  [ -n "$command" ] || return 0
  commands=$((commands + 1))
  local out
  set -f
  eval "args=($command)"
  set +f
  out=$(without_default_services "$adrsvc" "${args[@]}" 2>&1 | grep -vxF "adrsvc: answering from the built-in sample switch (see --transport)" || true)
  if [ "$out" != "$expected" ]; then
    echo "README's tour: adrsvc $command prints otherwise:"
    diff <(echo "$expected") <(echo "$out") || true
    status=1
  fi
}
command=
while IFS= read -r line; do
  if [[ $line == '$ adrsvc '* ]]; then
    run_one
    command=${line#\$ adrsvc } expected=
  else
    expected+=${expected:+$'\n'}$line
  fi
done <<<"$tour"
run_one
[ "$commands" -gt 0 ] || { echo "README's tour runs no command"; status=1; }
exit $status
