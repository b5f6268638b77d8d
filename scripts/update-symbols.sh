#!/usr/bin/env bash
# Writes cmake/debian/symbols, the Debian symbols file of the runtime package,
# from the dynamic symbol tables of a build's libraries: each exported symbol
# with its version node and the first release that has it. A symbol already
# in the file keeps its release; a new one gets the coming release (the top
# section of CHANGELOG.md when it is "(unreleased)", else the libraries'
# version) and must come under a node the file does not hold yet or one that
# only the coming release has brought, since a released node never changes.
#
#   scripts/update-symbols.sh [--check] [BUILD_DIR]     (default: build/default)
#
# --check compares the file with the libraries instead of writing it, and on
# a difference says how to bring it up to date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1-}" = --check ]; then check=1; shift; fi
build=${1:-$root/build/default}
file=$root/cmake/debian/symbols
libs=("$build/libadrsvc.so.1" "$build/host/libadrsvc-host.so.1" "$build/host/emu/libadrsvc-emu.so.1")

# The file as the libraries give it; the releases of known symbols from OLD.
generate() {
  local old=$1 lib soname release
  for lib in "${libs[@]}"; do
    [ -e "$lib" ] || { echo "update-symbols: no $lib (build it first)" >&2; return 1; }
    soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    release=$coming
    if [ -z "$release" ]; then
      release=$(readlink -f "$lib")
      release=${release##*.so.}
    fi
    nm -D --defined-only "$lib" | awk -v soname="$soname" -v release="$release" -v old="$old" \
      -v coming="$coming" '
      BEGIN {
        while ((getline line < old) > 0) {
          if (line ~ /^[^ *]/) { split(line, head, " "); lib = head[1]; continue }
          if (line !~ /^ /) continue
          split(line, entry, " ")
          known[lib, entry[1]] = entry[2]
          # A node whose symbols came with the coming release is still open.
          split(entry[1], at, "@")
          if (coming == "" || entry[2] != coming) node_known[lib, at[2]] = 1
        }
      }
      $2 == "A" { name = $3 "@" $3 }
      $2 != "A" && $3 ~ /@@/ { name = $3; sub(/@@/, "@", name) }
      $2 != "A" && $3 !~ /@@/ { next }
      {
        split(name, at, "@")
        if ((soname, name) in known) { print " " name " " known[soname, name]; next }
        if ((soname, at[2]) in node_known) {
          print "update-symbols: " soname ": " at[1] " is new under the released node " at[2] \
                "; put it under a new node" > "/dev/stderr"
          failed = 1
        }
        print " " name " " release
      }
      END { exit failed }' | LC_ALL=C sort >"$work/entries" || return 1
    printf '%s libadrsvc%s #MINVER#\n* Build-Depends-Package: libadrsvc-dev\n' \
      "$soname" "${soname##*.so.}"
    cat "$work/entries"
  done
}

coming=$(sed -nE '/^## /{s/^## ([0-9]+\.[0-9]+\.[0-9]+) \(unreleased\)$/\1/p;q}' "$root/CHANGELOG.md")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$file" ] || : >"$file"
generate "$file" >"$work/symbols"
if [ $check -eq 0 ]; then
  cp "$work/symbols" "$file"
  exit 0
fi
if ! diff -u "$file" "$work/symbols"; then
  echo "cmake/debian/symbols differs from the libraries' exports (-: the file, +: the libraries)."
  echo "If the change is meant, regenerate it and commit it:"
  echo "  cmake --build --preset default && scripts/update-symbols.sh build/default"
  exit 1
fi
echo "cmake/debian/symbols matches the exports of ${#libs[@]} libraries"
