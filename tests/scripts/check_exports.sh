#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly the functions the public
# header declares: nothing of its internals, nothing missing.
set -euo pipefail
lib=$1 header=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//' |
           grep -v -E '^(ADRSVC_[0-9.]+|_init|_fini)$' | sort -u)
declared=$(grep -E '^ADRSVC_API' "$header" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported but not declared:"; comm -23 <(echo "$exported") <(echo "$declared")
  echo "declared but not exported:"; comm -13 <(echo "$exported") <(echo "$declared")
  exit 1
fi
echo "exports match: $(echo "$declared" | wc -l) functions"
