#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly the functions the public
# header declares, nothing of its internals, nothing missing; and each one
# carries the version node the version script lists it under.
set -euo pipefail
lib=$1 header=$2 map=$3
versioned=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@@*/ /' |
            grep -v -E '^(ADRSVC_[0-9.]+|_init|_fini)( |$)' | sort -u)
exported=$(echo "$versioned" | awk '{print $1}' | sort -u)
declared=$(grep -E '^ADRSVC_API' "$header" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported but not declared:"; comm -23 <(echo "$exported") <(echo "$declared")
  echo "declared but not exported:"; comm -13 <(echo "$exported") <(echo "$declared")
  exit 1
fi
listed=$(bash "$(dirname "$0")/map_nodes.sh" "$map")
if [ "$versioned" != "$listed" ]; then
  echo "symbol versions differ from $map (-: the map, +: the library):"
  diff <(echo "$listed") <(echo "$versioned") || true
  exit 1
fi
echo "exports match: $(echo "$declared" | wc -l) functions, each under its version node"
