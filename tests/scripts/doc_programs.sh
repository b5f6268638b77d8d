#!/usr/bin/env bash
# Writes each C block of the given Markdown files that begins with its
# #include lines, a whole program, to OUT_DIR/NAME_N.c, so that each is
# compiled alone with only the headers it includes:
#
#   doc_programs.sh OUT_DIR ROOT DOC.md...
set -euo pipefail
out=$1 root=$2
shift 2
mkdir -p "$out"
rm -f "$out"/*.c
for doc in "$@"; do
  awk -v doc="${doc#"$root"/}" -v out="$out" -v id="$(basename "$doc" .md | tr -c 'a-zA-Z0-9\n' _)" '
    /^```c$/ { inside = 1; first = NR + 1; body = ""; next }
    inside && /^```$/ {
      inside = 0
      if (body ~ /^#include /) {
        file = sprintf("%s/%s_%d.c", out, id, ++n)
        printf "#line %d \"%s\"\n%s", first, doc, body > file
        close(file)
      }
      next
    }
    inside { body = body $0 "\n" }
  ' "$doc"
done
