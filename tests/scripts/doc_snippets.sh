#!/usr/bin/env bash
# Writes one C file holding every ```c block of the given Markdown files, for
# the harness doc_snippets_main.c to run:
#
#   doc_snippets.sh OUT.c MAIN.c ROOT DOC.md...
#
# A block that begins "static" defines something at file scope; one that
# begins with its #include lines is a whole program (doc_programs.sh); any other is
# a function body with the caller's endpoint, an interface index ifindex and
# an address addr in scope, as the docs assume. #line points compiler errors
# at the Markdown.
set -euo pipefail
out=$1 main=$2 root=$3
shift 3
{
  cat <<'HEAD'
/* Generated from the docs' C snippets; do not edit. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <adrsvc.h>
#include <adrsvc_emu.h>
#include <adrsvc_host.h>
#include <adrsvc_platform.h>

typedef int (*snippet_fn)(uint32_t endpoint, if_index ifindex, ip_addr addr);
HEAD
  for doc in "$@"; do
    awk -v doc="${doc#"$root"/}" '
      /^```c$/ { inside = 1; first = NR + 1; body = ""; next }
      inside && /^```$/ {
        inside = 0
        if (body ~ /^#include /) next  # a whole program: doc_programs.sh
        if (body ~ /^static /) {
          printf "#line %d \"%s\"\n%s\n", first, doc, body
        } else {
          n = ++count
          printf "static int snippet_%s_%d(uint32_t endpoint, if_index ifindex, ip_addr addr) {\n", \
                 id, n
          printf "#line %d \"%s\"\n%s\n    return 0;\n}\n", first, doc, body
          table = table sprintf("    {snippet_%s_%d, \"%s:%d\"}, \\\n", id, n, doc, first)
        }
        next
      }
      inside { body = body $0 "\n" }
      END { printf "#define SNIPPETS_%s \\\n%s\n", id, table }
    ' id="$(basename "$doc" .md | tr -c 'a-zA-Z0-9\n' _)" "$doc"
  done
  printf '\nstatic const struct { snippet_fn run; const char *where; } snippets[] = {\n'
  for doc in "$@"; do printf '    SNIPPETS_%s\n' "$(basename "$doc" .md | tr -c 'a-zA-Z0-9\n' _)"; done
  printf '};\n\n#include "%s"\n' "$main"
} >"$out.tmp"
mv "$out.tmp" "$out"
