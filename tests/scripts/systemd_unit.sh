#!/usr/bin/env bash
# The daemon's systemd unit: systemd-analyze verify finds nothing to say of
# it, and the daemon runs as the unit starts it, under the unit's sandbox as
# far as it can be made without systemd managing the machine:
#   - its own network namespace (its clients in this one), and its own mount
#     namespace with /proc holding only process directories, other users'
#     hidden (ProtectProc, ProcSubset), /run a fresh tmpfs holding the runtime
#     directory, every other mount read-only (ProtectSystem=strict), /home,
#     /root and /tmp empty (ProtectHome, PrivateTmp);
#   - as the unit's User and Group, made by systemd-sysusers from the
#     package's sysusers.d file into a copy of the user database mounted
#     over it, with no new privileges and only the unit's capability
#     bounding set;
#   - under strace: only system calls that the unit's SystemCallFilter lets
#     through, only the address families it allows, no memory both writable
#     and executable, no new namespaces, no device but those PrivateDevices
#     leaves, nothing written under /proc/sys or /sys;
# and clients on the runtime directory, root's and another user's, are
# answered, SIGHUP reloads, SIGTERM stops it cleanly.
#
#   systemd_unit.sh UNIT ADRSVC_EMUD ADRSVC MAN_DIR SYSUSERS
set -euo pipefail
unit=$(realpath "$1") emud=$(realpath "$2") adrsvc=$(realpath "$3") man_dir=$(realpath "$4")
sysusers=$(realpath "$5")
for tool in systemd-analyze systemd-sysusers strace unshare setpriv man; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
# Outside /tmp, which the sandbox replaces.
work=$(mktemp -d "$PWD/adrsvc-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/scratch_lib.sh"
source "$(dirname "$0")/unit_lib.sh"

verify_unit adrsvc-emud "$emud" "$man_dir"
[ "$(setting RuntimeDirectory)" = adrsvc ] || fail "RuntimeDirectory is not adrsvc"
[ "$(setting ExecReload)" = '/bin/kill -HUP $MAINPID' ] || fail "reload is not SIGHUP"
user=$(setting User) group=$(setting Group)
[ -n "$user" ] && [ "$user" != root ] || fail "the unit runs the daemon as root"
grep -qE "^u $user " "$sysusers" || fail "$sysusers does not make $user"

[ "$(id -u)" -eq 0 ] ||
  { echo "verified; skipped the sandboxed run: needs root (mount namespace)"; exit 77; }

# The command line as the unit gives it, with no options from its
# environment file.
read -r -a command <<<"$(setting ExecStart | sed 's/\$ADRSVC_EMUD_OPTIONS//')"
command[0]=$emud
# The deepest folder holding the test's own, the daemon and the front end.
keep=$(common_dir "$(common_dir "$work" "$(dirname "$emud")")" "$(dirname "$adrsvc")")
caps=$(setting CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed -E 's/(^| )cap_/\1+/g; s/ /,/g')
# The user database as the package's postinst leaves it.
mkdir -p "$work/users/etc" "$work/users/usr/lib/sysusers.d"
cp /etc/passwd /etc/group "$work/users/etc/"
cp "$sysusers" "$work/users/usr/lib/sysusers.d/adrsvc-emud.conf"
systemd-sysusers --root="$work/users" >/dev/null 2>&1 || fail "systemd-sysusers refused $sysusers"
cat >"$work/sandboxed.sh" <<SCRIPT
set -euo pipefail
# Laid over /etc, not bound over its files: a useradd elsewhere meanwhile
# renames a new /etc/passwd into place, which a bound file would not hide.
mount -t overlay overlay -o lowerdir="$work/users/etc:/etc" /etc
$(sandbox_mounts "$keep")
# RuntimeDirectory, of the unit's user.
chown "$user:$group" /run/adrsvc
# ProtectProc=invisible and ProcSubset=pid: a /proc of process directories
# only, other users' hidden.
mount -t proc -o hidepid=invisible,subset=pid proc /proc
# PrivateNetwork: the daemon in a network namespace of its own, its clients
# outside it. A daemon built with AddressSanitizer runs without its leak
# check, which cannot work under ptrace.
ASAN_OPTIONS=\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0 unshare --net strace -f -qq -o "$work/strace.log" \
  setpriv --reuid="$user" --regid="$group" --clear-groups --no-new-privs \
  --bounding-set -all${caps:+,$caps} --inh-caps -all --ambient-caps -all \
  ${command[*]} >"$work/emud.log" 2>&1 &
tracer=\$!
# setpriv becomes the daemon: the tracer's one child.
for _ in \$(seq 100); do emud=\$(pgrep -P \$tracer || true); [ -n "\$emud" ] && break; sleep 0.05; done
trap 'kill \$emud \$tracer 2>/dev/null || true' EXIT
for _ in \$(seq 100); do grep -q serving "$work/emud.log" && break; sleep 0.1; done
grep -q 'serving /run/adrsvc' "$work/emud.log" || { cat "$work/emud.log"; exit 1; }
"$adrsvc" --transport /run/adrsvc -q ifindex vsan10
"$adrsvc" --transport /run/adrsvc -q show ip interface brief | grep -q '^vsan10 '
# Another user trusts the directory of the services' user too.
setpriv --reuid=65534 --regid=65534 --clear-groups "$adrsvc" --transport /run/adrsvc -q ifindex vsan10
[ "\$(stat -c %U /run/adrsvc)" = "$user" ]
[ "\$(ps -o user= -p \$emud)" = "$user" ]
kill -HUP \$emud
sleep 0.5
"$adrsvc" --transport /run/adrsvc -q ifindex vsan10
kill -TERM \$emud
wait \$tracer
grep -q 'reloaded the sample switch' "$work/emud.log"
[ -z "\$(ls /run/adrsvc)" ]
SCRIPT
unshare --mount --propagation private bash "$work/sandboxed.sh" >"$work/run.log" 2>&1 ||
  { cat "$work/run.log" "$work/emud.log" 2>/dev/null; fail "the daemon did not serve, reload and stop in the sandbox"; }

# What the daemon did, from its trace.
check_trace "$work/strace.log" "$emud"
echo "unit verified; the daemon serves, reloads and stops under its sandbox ($(wc -l <<<"$made") system calls)"
