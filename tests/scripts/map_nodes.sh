#!/usr/bin/env bash
# Prints "symbol NODE" for each symbol a linker version script lists, sorted.
set -euo pipefail
awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/ {node = $1}
     /^ *[A-Za-z_][A-Za-z0-9_]* *;/ {sub(/^ */, ""); sub(/ *;.*/, ""); print $0 " " node}' "$1" |
  sort -u
