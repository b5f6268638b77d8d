#!/usr/bin/env bash
# The exporter's systemd unit: systemd-analyze verify finds nothing to say of
# it, and the exporter runs as the unit starts it, under the unit's sandbox
# as far as it can be made without systemd managing the machine: a user of
# its own with no capability and no new privileges, the mount namespace of
# ProtectSystem=strict, ProtectHome and PrivateTmp, under strace (the checks
# of unit_lib.sh). There it answers a scrape from the kernel view and from
# adrsvc-emud on /run/adrsvc, reads its list again on SIGHUP and stops with
# status 0 on SIGTERM.
#
#   exporter_unit.sh UNIT ADRSVC_EXPORTER ADRSVC_EMUD MAN_DIR
set -euo pipefail
unit=$(realpath "$1") exporter=$(realpath "$2") emud=$(realpath "$3") man_dir=$(realpath "$4")
for tool in systemd-analyze strace unshare setpriv curl; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
# Outside /tmp, which the sandbox replaces.
work=$(mktemp -d "$PWD/adrsvc-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/scratch_lib.sh"
source "$(dirname "$0")/unit_lib.sh"

verify_unit adrsvc-exporter "$exporter" "$man_dir"
[ "$(setting DynamicUser)" = yes ] || fail "the exporter does not run as a user of its own"
[ -z "$(setting CapabilityBoundingSet)" ] || fail "the exporter keeps capabilities"
[ "$(setting ExecReload)" = '/bin/kill -HUP $MAINPID' ] || fail "reload is not SIGHUP"

[ "$(id -u)" -eq 0 ] ||
  { echo "verified; skipped the sandboxed run: needs root (mount namespace, another user)"; exit 77; }

# The command line as the unit gives it, its options from the environment
# file being a free port and a list of virtual addresses.
read -r -a command <<<"$(setting ExecStart | sed 's/\$ADRSVC_EXPORTER_OPTIONS//')"
command[0]=$exporter
command+=(--listen 127.0.0.1:0 --vrrp-file "$work/vrrp.list")
keep=$(common_dir "$(common_dir "$work" "$(dirname "$exporter")")" "$(dirname "$emud")")
# A user of no account, as DynamicUser gives (61184 to 65519).
uid=65123
chmod 0755 "$work"
echo 10.20.1.254 >"$work/vrrp.list"
chmod 0644 "$work/vrrp.list"
cat >"$work/sandboxed.sh" <<SCRIPT
set -euo pipefail
$(sandbox_mounts "$keep")
"$emud" -d /run/adrsvc >"$work/emud.log" 2>&1 &
emud=\$!
for _ in \$(seq 100); do grep -q serving "$work/emud.log" && break; sleep 0.1; done
# LimitNOFILE makes the soft limit the hard one (here at most what this machine allows).
ulimit -Sn \$(ulimit -Hn)
ASAN_OPTIONS=\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o "$work/strace.log" \
  setpriv --reuid=$uid --regid=$uid --clear-groups --no-new-privs --bounding-set -all \
  --inh-caps -all --ambient-caps -all ${command[*]} >"$work/exporter.log" 2>&1 &
tracer=\$!
for _ in \$(seq 100); do exporter=\$(pgrep -P \$tracer || true); [ -n "\$exporter" ] && break; sleep 0.05; done
trap 'kill \$exporter \$tracer \$emud 2>/dev/null || true' EXIT
for _ in \$(seq 100); do grep -q 'listening on' "$work/exporter.log" && break; sleep 0.1; done
port=\$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)\$/\1/p' "$work/exporter.log")
curl -sS --max-time 10 "http://127.0.0.1:\$port/metrics" >"$work/scrape"
for line in 'adrsvc_exporter_kernel_view_up 1' 'adrsvc_service_up{service="address_config"} 1' \
            'adrsvc_vrrp_master{address="10.20.1.254",interface="ips1-1"} 1'; do
  grep -qxF "\$line" "$work/scrape" || { echo "no \$line"; exit 1; }
done
echo 10.20.1.253 >"$work/vrrp.list"
kill -HUP \$exporter
for _ in \$(seq 100); do grep -q 'watching 1 virtual' "$work/exporter.log" && break; sleep 0.05; done
curl -sS --max-time 10 "http://127.0.0.1:\$port/metrics" >"$work/scrape"
# The address of the list read again is asked, the old one no more.
! grep -qF 'address="10.20.1.254"' "$work/scrape"
grep -qF 'adrsvc_service_up{service="vrrp"}' "$work/scrape"
kill -TERM \$exporter
wait \$tracer
SCRIPT
unshare --mount --propagation private bash "$work/sandboxed.sh" >"$work/run.log" 2>&1 ||
  { cat "$work/run.log" "$work/exporter.log" 2>/dev/null; fail "the exporter did not serve, reload and stop in the sandbox"; }

check_trace "$work/strace.log" "$exporter"
grep -qE 'socket\(AF_NETLINK' "$work/strace.log.program" || fail "no rtnetlink socket in the trace"
echo "unit verified; the exporter serves, reloads and stops under its sandbox ($(wc -l <<<"$made") system calls)"
