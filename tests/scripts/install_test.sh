#!/usr/bin/env bash
# Installs a built tree into a temporary prefix other than the one it was
# configured for, checks what landed where, then builds the examples and
# programs that call only one library outside the tree against the installed
# package, through pkg-config and through find_package, and runs them; then
# again after moving the prefix.
#
#   install_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
major=${version%%.*}
work=$(mktemp -d /tmp/adrsvc-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
source "$(dirname "$0")/scratch_lib.sh"

quiet cmake --install "$build" --prefix "$prefix"

pcfile=$(find "$prefix" -name adrsvc.pc)
[ -n "$pcfile" ] || fail "no adrsvc.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pcfile")
libdir=$(pkg-config --variable=libdir adrsvc)
includedir=$(pkg-config --variable=includedir adrsvc)
[ "$(realpath "$(dirname "$PKG_CONFIG_PATH")")" = "$(realpath "$libdir")" ] || fail "adrsvc.pc libdir $libdir"
[ "$(pkg-config --modversion adrsvc)" = "$version" ] || fail "adrsvc.pc version"
[ "$(pkg-config --modversion adrsvc-host)" = "$version" ] || fail "adrsvc-host.pc version"

# Each library: the real file, its SONAME link and the link for the linker.
for lib in adrsvc adrsvc-host adrsvc-emu; do
  real=$libdir/lib$lib.so.$version
  [ -f "$real" ] && [ ! -L "$real" ] || fail "$real missing"
  [ "$(readlink "$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major link"
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.$major" ] || fail "lib$lib.so link"
  soname=$(objdump -p "$real" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib SONAME is '$soname'"
done

# Every function a library exports carries its version node, and every one
# libadrsvc exports is declared in the header.
exported_functions() { objdump -T "$libdir/lib$1.so.$version" | awk '$4 != "*UND*" && $3 == "DF"'; }
# The host and emulator libraries' first nodes take their names by a
# wildcard; a later node lists its names, and they carry that node.
for lib_node in adrsvc-host:host/adrsvc-host.map:ADRSVC_HOST_1.0 \
                adrsvc-emu:host/emu/adrsvc-emu.map:ADRSVC_EMU_1.0; do
  IFS=: read -r lib map node <<<"$lib_node"
  exports=$(exported_functions "$lib")
  [ -n "$exports" ] || fail "lib$lib exports no function"
  unversioned=$(echo "$exports" | awk -v node="$node" '
    FNR == NR {listed[$1] = $2; next}
    {want = ($7 in listed) ? listed[$7] : node; if ($6 != want) print $7 " (" $6 ", not " want ")"}' \
    <(bash "$src/tests/scripts/map_nodes.sh" "$src/$map") -)
  [ -z "$unversioned" ] || fail "lib$lib exports under the wrong node: $unversioned"
done
# libadrsvc's carry the node the version script lists them under (ADRSVC_1.0,
# or ADRSVC_1.1 for the later calls).
exports=$(exported_functions adrsvc)
[ -n "$exports" ] || fail "libadrsvc exports no function"
versions=$(echo "$exports" | awk '{print $7, $6}' | sort -u)
listed=$(bash "$src/tests/scripts/map_nodes.sh" "$src/src/adrsvc.map")
[ "$versions" = "$listed" ] || fail "symbol versions differ from adrsvc.map: $(diff <(echo "$listed") <(echo "$versions") || true)"
declared=$(grep -E '^ADRSVC_API' "$src/include/adrsvc.h" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u)
undeclared=$(comm -23 <(echo "$exports" | awk '{print $7}' | sort -u) <(echo "$declared"))
[ -z "$undeclared" ] || fail "exported but not declared: $undeclared"
# libadrsvc binds to whichever platform the program links, never to the host's.
! objdump -p "$libdir/libadrsvc.so.$version" | grep -q 'NEEDED.*adrsvc-host' ||
  fail "libadrsvc needs libadrsvc-host"

for header in adrsvc.h adrsvc_version.h adrsvc_host.h adrsvc_platform.h; do
  [ -f "$includedir/$header" ] || fail "$header not installed"
done
grep -q "ADRSVC_VERSION_STRING \"$version\"" "$includedir/adrsvc_version.h" || fail "version header"
[ -f "$libdir/cmake/adrsvc/adrsvcConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/cmake/adrsvc/adrsvcConfigVersion.cmake" ] || fail "no CMake package version"

# The examples, outside the tree: through pkg-config with the compiler alone,
# and through find_package.
mkdir "$work/pc"
quiet cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/pc/brief" "$src/examples/brief.c" \
  $(pkg-config --cflags --libs adrsvc-host) -Wl,-rpath,"$libdir"
quiet c++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc/addresses" "$src/examples/addresses.cc" \
  $(pkg-config --cflags --libs adrsvc-emu) -Wl,-rpath,"$libdir"
quiet cmake -S "$src/examples" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/cm"

# Programs that call only libadrsvc's functions (or only the emulator's), with
# --as-needed as several distributions' compilers pass it by default, through
# pkg-config and through find_package; run from PREFIX.
consumers=$src/tests/scripts/consumer
build_consumers() {
  local prefix=$1 out=$2 pcdir
  pcdir=$(dirname "$(find "$prefix" -name adrsvc.pc)")
  mkdir -p "$out/pc"
  for program in validate_only:adrsvc-host gateway_only:adrsvc-host emu_only:adrsvc-emu; do
    quiet cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$out/pc/${program%%:*}" \
      "$consumers/${program%%:*}.c" -Wl,--as-needed \
      $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs "${program#*:}") -Wl,-rpath,"$pcdir/.."
  done
  quiet cmake -S "$consumers" -B "$out/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed
  quiet cmake --build "$out/cm"
  for built in pc cm; do
    for program in validate_only gateway_only emu_only; do
      quiet "$out/$built/$program"
    done
  done
}
build_consumers "$prefix" "$work/consumers"

# Run against the installed emulator daemon, in a transport directory of the
# test's own. The daemon says when it serves.
start_emud "$prefix/bin/adrsvc-emud"

# Runs an example and checks that its output holds each expected line.
expect() {
  local program=$1; shift
  local out
  out=$("$@" 2>&1) || { echo "$out"; fail "$program exited non-zero"; }
  while read -r line; do
    [ -z "$line" ] && continue
    grep -qxF -- "$line" <<<"$out" || { echo "$out"; fail "$program: no line '$line'"; }
  done
}
for built in pc cm; do
  expect "brief ($built)" "$work/$built/brief" <<'LINES'
eth1       192.168.10.21/24
check 10.1.1.5 255.255.255.0: usable
check 10.1.1.0 255.255.255.0: ADRSVC_ERR_INVALID_MASK (the prefix length or mask does not fit the address)
LINES
  expect "addresses ($built)" "$work/$built/addresses" <<'LINES'
eth1       192.168.10.21/24
first address is on eth1
LINES
done
# The installed front end, against the daemon and on its embedded default.
if [ -d "$src/tools/adrsvc" ]; then
  brief_line='^eth1 +0x[0-9a-f]+ +192\.168\.10\.21/24 '
  out=$("$prefix/bin/adrsvc" --transport "$ADRSVC_TRANSPORT_DIR" show ip interface brief 2>&1) &&
    grep -qE "$brief_line" <<<"$out" || { echo "$out"; fail "adrsvc --transport"; }
  out=$(env -u ADRSVC_TRANSPORT_DIR "$prefix/bin/adrsvc" show ip interface brief 2>&1) &&
    grep -qE "$brief_line" <<<"$out" || { echo "$out"; fail "adrsvc on its embedded default"; }
fi
# The example with the emulator in-process, with no daemon to talk to.
unset ADRSVC_TRANSPORT_DIR
expect "addresses --sample" "$work/cm/addresses" --sample <<'LINES'
eth1       192.168.10.21/24
LINES

kill -TERM $emud
wait $emud || fail "adrsvc-emud did not stop cleanly"

# Moved elsewhere, the installed tree still serves its consumers: the .pc
# files and the CMake package find their prefix from where they lie, the
# programs and the emulator library find the libraries from theirs.
mv "$prefix" "$work/moved"
build_consumers "$work/moved" "$work/consumers-moved"
if [ -d "$src/tools/adrsvc" ]; then
  quiet "$work/moved/bin/adrsvc" check ip 10.1.1.5/24
fi
echo "installed, layout checked, examples and consumers built and run, also after a move"
