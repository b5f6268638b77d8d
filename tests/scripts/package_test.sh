#!/usr/bin/env bash
# Makes the Debian packages from a Release build configured for /usr, then
# checks their names and versions, contents, dependencies and control files,
# runs lintian on them (hardening included), and unpacks them into a scratch root where the
# development package's files build the C example (through pkg-config and
# through find_package) and the tools package's daemon serves it.
#
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
major=${version%%.*}
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf lintian scdoc; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
work=$(mktemp -d /tmp/adrsvc-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/scratch_lib.sh"

# Into a directory of this run's own: the build tree is shared with other tests.
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out"

arch=$(dpkg --print-architecture)
runtime=$work/out/libadrsvc${major}_${version}_$arch.deb
dev=$work/out/libadrsvc-dev_${version}_$arch.deb
tools=$work/out/adrsvc-tools_${version}_$arch.deb
for deb in "$runtime" "$dev" "$tools"; do
  [ -f "$deb" ] || { ls "$work/out"/*.deb; fail "no ${deb##*/}"; }
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "${deb##*/}: version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "${deb##*/}: architecture"
done

# Contents: every file a package must hold, and nothing outside its places.
files() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
holds() {  # holds DEB PATTERN...: each extended regex matches a file of DEB
  local deb=$1 list pattern
  list=$(files "$deb")
  shift
  for pattern; do grep -qE "^$pattern\$" <<<"$list" || { echo "$list"; fail "${deb##*/} lacks $pattern"; }; done
}
only() {  # only DEB PATTERN: every file of DEB matches the extended regex
  local stray
  stray=$(files "$1" | grep -vE '/$' | grep -vE "^($2)\$" || true)
  [ -z "$stray" ] || fail "${1##*/} holds $stray"
}
lib=/usr/lib/[^/]+
holds "$runtime" "$lib/libadrsvc.so.$version" "$lib/libadrsvc.so.$major" \
  "$lib/libadrsvc-host.so.$version" "$lib/libadrsvc-host.so.$major" \
  "$lib/libadrsvc-emu.so.$version" "$lib/libadrsvc-emu.so.$major" \
  "/usr/share/doc/libadrsvc$major/copyright"
only "$runtime" "$lib/lib[a-z-]+\.so\.[0-9.]+|/usr/share/doc/libadrsvc$major/.*"
holds "$dev" /usr/include/adrsvc.h /usr/include/adrsvc_version.h /usr/include/adrsvc_host.h \
  /usr/include/adrsvc_platform.h /usr/include/adrsvc_emu.h \
  "$lib/libadrsvc.so" "$lib/libadrsvc-host.so" "$lib/libadrsvc-emu.so" \
  "$lib/pkgconfig/adrsvc.pc" "$lib/pkgconfig/adrsvc-host.pc" "$lib/pkgconfig/adrsvc-emu.pc" \
  "$lib/cmake/adrsvc/adrsvcConfig.cmake" "$lib/cmake/adrsvc/adrsvcConfigVersion.cmake" \
  "$lib/cmake/adrsvc/adrsvcTargets.cmake" \
  /usr/share/doc/adrsvc/examples/brief.c /usr/share/doc/adrsvc/examples/CMakeLists.txt \
  /usr/share/doc/libadrsvc-dev/copyright
only "$dev" "/usr/include/.*|$lib/lib[a-z-]+\.so|$lib/(pkgconfig|cmake)/.*|/usr/share/doc/.*"
holds "$tools" /usr/bin/adrsvc /usr/bin/adrsvc-emud /usr/share/man/man1/adrsvc.1.gz \
  /usr/share/man/man8/adrsvc-emud.8.gz /usr/share/bash-completion/completions/adrsvc \
  /usr/share/zsh/vendor-completions/_adrsvc /usr/share/fish/vendor_completions.d/adrsvc.fish \
  /usr/lib/systemd/system/adrsvc-emud.service /usr/share/doc/adrsvc-tools/copyright \
  /usr/bin/adrsvc-exporter /usr/share/man/man8/adrsvc-exporter.8.gz \
  /usr/lib/systemd/system/adrsvc-exporter.service /usr/lib/sysusers.d/adrsvc-emud.conf
only "$tools" "/usr/bin/.*|/usr/share/(man|bash-completion|zsh|fish|doc/adrsvc-tools)/.*|/usr/lib/systemd/system/adrsvc-(emud|exporter)\.service|/usr/lib/sysusers\.d/adrsvc-emud\.conf"
if completions=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null); then
  holds "$tools" "$completions/adrsvc"
fi

# Dependencies: the system libraries found by dpkg-shlibdeps, and each
# package on the runtime package of its own version.
depends() { dpkg-deb -f "$1" Depends; }
for needed in 'libc6 ' 'libstdc\+\+6 ' 'libmnl0 '; do
  grep -qE "(^|, )$needed" <<<"$(depends "$runtime")" || fail "libadrsvc$major Depends: $(depends "$runtime")"
done
for deb in "$dev" "$tools"; do
  grep -qF "libadrsvc$major (= $version)" <<<"$(depends "$deb")" ||
    fail "${deb##*/} Depends: $(depends "$deb")"
done
for needed in 'libstdc++6 ' 'libmicrohttpd12 '; do
  grep -qF "$needed" <<<"$(depends "$tools")" || fail "adrsvc-tools Depends: $(depends "$tools")"
done
# The runtime package tells dpkg-shlibdeps of its consumers which package
# provides each SONAME and symbol, and refreshes the linker cache through the
# trigger only, with no ldconfig maintainer scripts besides.
mkdir "$work/control"
dpkg-deb -e "$runtime" "$work/control"
for soname in libadrsvc libadrsvc-host libadrsvc-emu; do
  grep -qxF "$soname $major libadrsvc$major (>= $version)" "$work/control/shlibs" ||
    { cat "$work/control/shlibs"; fail "shlibs lacks $soname"; }
  grep -qxF "$soname.so.$major libadrsvc$major #MINVER#" "$work/control/symbols" ||
    fail "symbols lacks $soname"
done
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "libadrsvc$major has a $script: $(cat "$work/control/$script")"
done
# The tools package makes the daemon's system user on configure, from the
# sysusers.d file it ships.
mkdir "$work/tools-control"
dpkg-deb -e "$tools" "$work/tools-control"
grep -qF 'systemd-sysusers adrsvc-emud.conf' "$work/tools-control/postinst" ||
  fail "adrsvc-tools makes no system user on configure"

# lintian on every package the build makes: no error, no warning, and none of
# its hardening tags (informational, so asked for with -I). Its temporary
# files, some of which it leaves, go into the scratch directory.
debs=("$work/out"/*.deb)
mkdir "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian -I --fail-on warning "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
! grep -E ' hardening-' "$work/lintian.log" || fail "lintian reports missing hardening"
cat "$work/lintian.log"

# Unpacked into a scratch root: the development files build the C example
# through pkg-config and through find_package, with --as-needed, and the
# tools package's daemon and front end run on the runtime package's libraries.
root=$work/root
for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
pcdir=$(dirname "$(find "$root" -name adrsvc.pc)")
libdir=$(dirname "$pcdir")
examples=$root/usr/share/doc/adrsvc/examples
mkdir "$work/pc"
# pkg-config searches only the development package's directory, so every
# module the .pc files require must come from the project's packages.
for module in adrsvc adrsvc-host adrsvc-emu; do
  PKG_CONFIG_LIBDIR=$pcdir pkg-config --print-errors --cflags --libs "$module" >/dev/null ||
    fail "$module.pc does not resolve with only the project's packages"
done
quiet cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/pc/brief" "$examples/brief.c" \
  -Wl,--as-needed $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs adrsvc-host) -Wl,-rpath,"$libdir"
quiet cmake -S "$examples" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed
quiet cmake --build "$work/cm" --target brief
# adrsvc itself carries its own copies of the libraries; the daemon loads
# the emulator's.
for program_lib in "$root/usr/bin/adrsvc-emud:libadrsvc-emu" "$work/pc/brief:libadrsvc" \
                   "$work/cm/brief:libadrsvc"; do
  program=${program_lib%:*} lib=${program_lib##*:}
  found=$(ldd "$program" | awk -v lib="$lib.so.$major" '$1 == lib {print $3}')
  [ -n "$found" ] && [ "$(realpath "$(dirname "$found")")" = "$(realpath "$libdir")" ] ||
    { ldd "$program"; fail "$program does not load $lib from the scratch root"; }
done

start_emud "$root/usr/bin/adrsvc-emud"
for built in pc cm; do
  out=$("$work/$built/brief" 2>&1) || { echo "$out"; fail "brief ($built) exited non-zero"; }
  grep -qxE 'eth1 +192\.168\.10\.21/24' <<<"$out" || { echo "$out"; fail "brief ($built) output"; }
done
out=$("$root/usr/bin/adrsvc" --transport "$ADRSVC_TRANSPORT_DIR" ifindex vsan10 2>&1) ||
  { echo "$out"; fail "adrsvc from the package"; }
kill -TERM $emud
wait $emud || fail "adrsvc-emud did not stop cleanly"
# python3-adrsvc: the binding, for every architecture, on the runtime package
# of its version; unpacked beside it, a first script asks the tools
# package's daemon through the libraries of the scratch root.
python=$work/out/python3-adrsvc_${version}_all.deb
[ -f "$python" ] || fail "no ${python##*/}"
[ "$(dpkg-deb -f "$python" Architecture)" = all ] || fail "python3-adrsvc: architecture"
grep -qF "libadrsvc$major (= $version)" <<<"$(depends "$python")" ||
  fail "python3-adrsvc Depends: $(depends "$python")"
holds "$python" /usr/lib/python3/dist-packages/adrsvc/__init__.py \
  /usr/lib/python3/dist-packages/adrsvc/py.typed /usr/share/doc/python3-adrsvc/copyright
only "$python" "/usr/lib/python3/dist-packages/adrsvc/[a-z_]+\.py|.*/py\.typed|/usr/share/doc/python3-adrsvc/.*"
dpkg-deb -x "$python" "$root"
if command -v /usr/bin/python3 >/dev/null; then
  rm -rf "$work/transport"  # the daemon's of the checks above
  start_emud "$root/usr/bin/adrsvc-emud"
  out=$(LD_LIBRARY_PATH=$libdir PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import adrsvc
assert adrsvc.__file__.startswith("'"$root"'"), adrsvc.__file__
with adrsvc.Endpoint() as ep:
    for e in ep.if_inet_addrs(adrsvc.kifname2ifindex("eth1")):
        print(e.if_index, e.address)
' 2>&1) || { echo "$out"; fail "the first script on the unpacked packages"; }
  grep -qx '268435456 192.168.10.21/24' <<<"$out" || { echo "$out"; fail "the first script's output"; }
  kill -TERM $emud
  wait $emud || fail "adrsvc-emud did not stop cleanly"
fi

echo "packages built, checked, lintian-clean of errors and warnings; the unpacked development files build the example"
