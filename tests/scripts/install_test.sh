#!/usr/bin/env bash
# Configures, builds and installs the tree into a temporary prefix, checks what
# landed where, then builds the examples outside the tree against the installed
# package, through pkg-config and through find_package, and runs them.
set -euo pipefail
src=$1 version=$2
major=${version%%.*}
work=$(mktemp -d /tmp/adrsvc-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a step quietly, showing its output only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$*"; }; }

# A plain build of its own: the calling build's flags (sanitizers) stay out.
quiet cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DADRSVC_BUILD_TESTS=OFF -DADRSVC_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
quiet cmake --build "$work/build"
quiet cmake --install "$work/build"

pcfile=$(find "$prefix" -name adrsvc.pc)
[ -n "$pcfile" ] || fail "no adrsvc.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pcfile")
libdir=$(pkg-config --variable=libdir adrsvc)
includedir=$(pkg-config --variable=includedir adrsvc)
[ "$(dirname "$PKG_CONFIG_PATH")" = "$libdir" ] || fail "adrsvc.pc libdir $libdir"
[ "$(pkg-config --modversion adrsvc)" = "$version" ] || fail "adrsvc.pc version"
[ "$(pkg-config --modversion adrsvc-host)" = "$version" ] || fail "adrsvc-host.pc version"

# Each library: the real file, its SONAME link and the link for the linker.
for lib in adrsvc adrsvc-host; do
  real=$libdir/lib$lib.so.$version
  [ -f "$real" ] && [ ! -L "$real" ] || fail "$real missing"
  [ "$(readlink "$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major link"
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.$major" ] || fail "lib$lib.so link"
  soname=$(objdump -p "$real" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib SONAME is '$soname'"
done

# Every function the library exports carries the version node the version
# script lists it under (ADRSVC_1.0, or ADRSVC_1.1 for the later calls), and
# every one is declared in the header.
declared=$(grep -E '^ADRSVC_API' "$src/include/adrsvc.h" | sed -E 's/\(.*//; s/.*[ *]//' | sort -u)
exports=$(objdump -T "$libdir/libadrsvc.so.$version" | awk '$4 != "*UND*" && $3 == "DF"')
[ -n "$exports" ] || fail "libadrsvc exports no function"
versions=$(echo "$exports" | awk '{print $7, $6}' | sort -u)
listed=$(bash "$src/tests/scripts/map_nodes.sh" "$src/src/adrsvc.map")
[ "$versions" = "$listed" ] || fail "symbol versions differ from adrsvc.map: $(diff <(echo "$listed") <(echo "$versions") || true)"
undeclared=$(comm -23 <(echo "$exports" | awk '{print $7}' | sort -u) <(echo "$declared"))
[ -z "$undeclared" ] || fail "exported but not declared: $undeclared"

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

# Run against the installed emulator daemon, in a transport directory of the
# test's own. The daemon says when it serves.
export ADRSVC_TRANSPORT_DIR=$work/transport
mkdir "$ADRSVC_TRANSPORT_DIR"
"$prefix/bin/adrsvc-emud" >"$work/emud.log" 2>&1 &
emud=$!
trap 'kill $emud 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q serving "$work/emud.log" && break; sleep 0.1; done
grep -q serving "$work/emud.log" || { cat "$work/emud.log"; fail "adrsvc-emud did not start"; }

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
echo "installed, layout checked, examples built and run"
