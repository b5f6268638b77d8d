#!/usr/bin/env bash
# docs/api.md documents every function of the public header, and every call
# the docs name (`name(` in backticks or in C blocks) is declared in a public
# header: a call added without its documentation, or renamed or removed with
# the docs still naming it, fails here.
#
#   doc_calls.sh SOURCE_DIR
set -euo pipefail
src=$1
failed=0
declared=$(cat "$src"/include/*.h "$src"/host/include/*.h | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\s*\(' |
           tr -d ' (' | sort -u)
for fn in $(grep -E '^ADRSVC_API' "$src/include/adrsvc.h" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u); do
  grep -qw -- "$fn" "$src/docs/api.md" || { echo "FAIL: docs/api.md does not document $fn"; failed=1; }
done
library='(adrsvc_|adrsvclib_|kbx_|dqr_|ip_addr|if_index|hton_if|ntoh_if|netcfg|popen_workaround|pclose_workaround|is_interface_up|dhcpcd|getDhcpcd|isDhcpcd|snprintf_ipaddr|inet_addr_null)'
for doc in "$src"/README.md "$src"/docs/*.md; do
  for name in $(grep -oE "\\b${library}[A-Za-z0-9_]*\\(" "$doc" | tr -d '(' | sort -u); do
    grep -qxF -- "$name" <<<"$declared" ||
      { echo "FAIL: ${doc#"$src"/} names $name, which no public header declares"; failed=1; }
  done
done
# docs/consuming.md names every version node of the three libraries, and
# the installed files and packages by the project's version.
for node in $(grep -ohE '^ADRSVC[A-Z_]*_[0-9]+\.[0-9]+' "$src"/src/adrsvc.map "$src"/host/adrsvc-host.map \
                "$src"/host/emu/adrsvc-emu.map | sort -u); do
  grep -q "\`$node\`" "$src/docs/consuming.md" ||
    { echo "FAIL: docs/consuming.md does not name the node $node"; failed=1; }
done
version=$(sed -nE 's/^project\(adrsvc VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
for name in $(grep -oE '(\.so|_)[0-9]+\.[0-9]+\.[0-9]+(_(amd64|all)\.deb)?' "$src/docs/consuming.md" |
              grep -E '^\.so|deb$' | sed -E 's/^(\.so\.|_)//; s/_.*//' | sort -u); do
  [ "$name" = "$version" ] ||
    { echo "FAIL: docs/consuming.md names version $name, the project is $version"; failed=1; }
done
[ $failed -eq 0 ] && echo "the docs name only declared calls, and docs/api.md every call of the header"
exit $failed
