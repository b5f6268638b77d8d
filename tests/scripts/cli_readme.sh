#!/usr/bin/env bash
# The output the README's quick start shows is what the golden case of the same
# command prints.
#
#   cli_readme.sh README GOLDEN
set -euo pipefail
readme=$1 golden=$2
# The third fence after the heading opens the output block (the first two hold
# the command).
shown=$(awk '/^## Quick start/ {on = 1; next} on && /^```/ {if (++fence == 4) exit; next} on && fence == 3' "$readme")
printed=$(sed -n '/^--- stdout$/,/^--- stderr$/{/^--- /d;p}' "$golden")
if [ "$shown" != "$printed" ]; then
  echo "README's quick start output differs from ${golden##*/}:"
  diff <(echo "$shown") <(echo "$printed") || true
  exit 1
fi
