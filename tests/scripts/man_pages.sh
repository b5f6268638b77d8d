#!/usr/bin/env bash
# The manual pages render without a warning, and adrsvc(1) documents every
# command and option of the front end's command table, adrsvc-emud(8) every
# option of the daemon's help: a command or option added without its
# manual entry fails here; adrsvc-exporter(8) likewise every option of the
# exporter's help.
#
#   man_pages.sh ADRSVC ADRSVC_EMUD MAN_DIR SOURCE_DIR [ADRSVC_EXPORTER]
#
# Documented means: some line of the scdoc source shows all the command's
# words in bold (*check route* _DEST/LEN_ [*via* ...]), and each option
# appears in bold somewhere.
set -euo pipefail
adrsvc=$1 emud=$2 man_dir=$3 source_dir=$4 exporter=${5:-}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for page in "$man_dir"/*.gz; do
  warnings=$(zcat "$page" | groff -man -ww -z -t 2>&1) || fail "groff failed on ${page##*/}"
  [ -z "$warnings" ] || fail "groff warns on ${page##*/}: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man failed on ${page##*/}"
  [ -z "$warnings" ] || fail "man warns on ${page##*/}: $warnings"
  # scdoc markup it did not take ("vsan_N_", "*word*") stays in the text.
  raw=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b |
        grep -E '[a-z]_[A-Za-z]+_([^A-Za-z0-9_]|$)|\*[^ *]+\*' || true)
  [ -z "$raw" ] || fail "raw markup in ${page##*/}: $raw"
done

# One line per source line: its bold words, space-separated and padded.
bold_words() {
  awk '{ line = " "; rest = $0
         while (match(rest, /\*[^*]+\*/)) {
           line = line substr(rest, RSTART + 1, RLENGTH - 2) " "
           rest = substr(rest, RSTART + RLENGTH) }
         print line }' "$1"
}
documents() {  # documents BOLD_LINES WORD...: one line holds every word
  local lines=$1 line word all
  shift
  while IFS= read -r line; do
    all=1
    for word; do [[ $line == *" $word "* ]] || { all=0; break; }; done
    [ $all -eq 1 ] && return 0
  done <<<"$lines"
  return 1
}

page_words=$(bold_words "$source_dir/adrsvc.1.scd")
commands=$("$adrsvc" completion commands)
[ -n "$commands" ] || fail "adrsvc completion commands listed nothing"
while IFS=$'\t' read -r path options; do
  read -r -a words <<<"${path#adrsvc}"
  [ ${#words[@]} -eq 0 ] || documents "$page_words" "${words[@]}" ||
    fail "adrsvc(1) has no entry for '${path#adrsvc }'"
  for option in $options; do
    documents "$page_words" "$option" || fail "adrsvc(1) does not mention $option (${path})"
  done
done <<<"$commands"

# Every option of PROGRAM's help is in bold in PAGE.
covers_help() {
  local page=$1 program=$2 page_words usage options option
  page_words=$(bold_words "$source_dir/$page.scd")
  usage=$("$program" --help 2>&1 || true)
  # Each option line of the help: "  -c, --config FILE  ..." or "      --version ...".
  options=$(grep -E '^ +-' <<<"$usage" | sed -E 's/^ +//; s/ {2,}.*//' | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*')
  [ -n "$options" ] || fail "no options in ${program##*/}'s help: $usage"
  for option in $options; do
    documents "$page_words" "$option" || fail "$page does not mention $option"
  done
}
covers_help adrsvc-emud.8 "$emud"
[ -z "$exporter" ] || covers_help adrsvc-exporter.8 "$exporter"

[ $failed -eq 0 ] && echo "manual pages render cleanly and cover $(wc -l <<<"$commands") commands"
exit $failed
