#!/usr/bin/env bash
# monitor through the real kernel in a network namespace of its own: carrier
# lost and back, a device down and up, a new MTU, a master and none, an
# address through duplicate address detection. Every -j line matches the
# schema's monitor_line in docs/json.md, the sequence numbers run without a
# gap, and the lines say what changed, with the value before.
#
#   cli_monitor.sh ADRSVC DOCS_JSON_MD
set -euo pipefail
adrsvc=$1 doc=$2
if [ -z "${ADRSVC_IN_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIP: needs root for a network namespace"
    exit 77
  fi
  ADRSVC_IN_NETNS=1 exec unshare --net bash "$0" "$@"
fi
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT

# Waits until "$@" succeeds: a state the kernel or a monitor reports. Two
# minutes bound what takes a moment on an idle machine and seconds on a
# loaded one.
settle() {
  local end=$((SECONDS + 120))
  until "$@"; do
    if ((SECONDS >= end)); then echo "FAILED: never came: $*"; exit 1; fi
    sleep 0.05
  done
}
# (ip's output is read whole: grep -q leaving early would fail ip with
# SIGPIPE, and the pipeline with it.)
state_is() { [[ $(ip -o link show dev "$1") == *" state $2 "* ]]; }
# 2001:db8:5::5 held and no address of vsan5 still in detection.
detected() {
  local held
  held=$(ip -6 addr show dev vsan5)
  [[ $held == *2001:db8:5::5/64* && $held != *tentative* ]]
}
# A monitor tells nothing that changed before it subscribed, and what it
# read it has written once a later change shows: touch a marker address of
# vsan6 until every file given tells it.
marked() {
  local address=$1 file
  shift
  for file; do
    if ! grep -qs "\"$address\"\|$address/" "$file"; then
      ip addr replace "$address/32" dev vsan6
      return 1
    fi
  done
}

ip link set lo up
ip link add vsan5 type veth peer name vsan6
ip link add br7 type bridge
sysctl -qw net.ipv6.conf.vsan5.dad_transmits=1 net.ipv6.conf.vsan5.router_solicitation_delay=0 \
  net.ipv6.neigh.vsan5.retrans_time_ms=200
for dev in vsan5 vsan6 br7; do ip link set "$dev" up; done
settle state_is vsan5 UP # the carrier comes from the kernel's link watch

"$adrsvc" -j monitor link addr >"$dir/lines" 2>"$dir/err" & pids+=($!)
"$adrsvc" monitor l a >"$dir/text" 2>>"$dir/err" & pids+=($!)
settle marked 10.99.0.1 "$dir/lines" "$dir/text"
# Each step, then what the kernel shows once it has told it: the link watch
# sets operstate a little later, so a step undone before would never show.
step() {
  $1
  if [ -n "${2:-}" ]; then settle $2; fi
}
step "ip link set vsan6 down" "state_is vsan5 LOWERLAYERDOWN"
step "ip link set vsan6 up" "state_is vsan5 UP"
step "ip link set vsan5 mtu 1400"
step "ip link set vsan5 master br7"
step "ip link set vsan5 nomaster"
step "ip link set vsan5 down" "state_is vsan5 DOWN"
step "ip link set vsan5 up" "state_is vsan5 UP"
step "ip addr add 10.5.0.1/24 dev vsan5"
step "ip -6 addr add 2001:db8:5::5/64 dev vsan5" detected
step "ip route add 10.9.0.0/16 via 10.5.0.254"
settle marked 10.99.0.2 "$dir/lines" "$dir/text"
kill "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
pids=()

# A monitor that reads nothing while the kernel tells up to 10,000 addresses
# overruns its queue: once it reads again it says so with a reload line.
# The addresses come in batches, until the kernel counts a message dropped
# at one of the monitor's sockets (/proc/net/netlink, by the socket's
# inode): each request waits for the lock other namespaces hold on a loaded
# machine, so fewer take less time.
"$adrsvc" -j monitor link >"$dir/reload" 2>>"$dir/err" & pids+=($!)
mtu=1500
relinked() { grep -qs '"device":"vsan6"' "$dir/reload" || ! ip link set vsan6 mtu $((mtu -= 1)); }
settle relinked
kill -STOP "${pids[0]}"
sockets=" $(find /proc/"${pids[0]}"/fd -lname 'socket:*' -printf '%l ' | tr -dc '0-9 ') "
dropped() { awk -v s="$sockets" 'NR > 1 && index(s, " " $NF " ") && $9 > 0 {n++} END {exit !n}' /proc/net/netlink; }
for ((batch = 0; batch < 10; ++batch)); do
  dropped && break
  for i in $(seq $((batch * 1000)) $((batch * 1000 + 999))); do
    echo "addr add 10.77.$((i / 250)).$((i % 250 + 1))/32 dev vsan5"
  done >"$dir/batch"
  ip -batch "$dir/batch"
done
kill -CONT "${pids[0]}"
settle grep -q '"kind":"reload"' "$dir/reload"
kill "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
pids=()

status=0
python3 - "$doc" "$dir/lines" "$dir/text" "$dir/reload" <<'PY' || status=1
import json, pathlib, re, sys
import jsonschema

doc, lines, text, reload = (pathlib.Path(p) for p in sys.argv[1:])
blocks = re.findall(r"^```json\n(.*?)^```", doc.read_text(), re.S | re.M)
defs = json.loads(blocks[-1])["$defs"]
validator = jsonschema.Draft202012Validator({"$defs": defs, "$ref": "#/$defs/monitor_line"})
failures = []
seen = [json.loads(line) for line in lines.read_text().splitlines()]
for line in seen:
    for error in validator.iter_errors(line):
        failures.append(f"{line}: {error.message}")
if [line["seq"] for line in seen] != list(range(1, len(seen) + 1)):
    failures.append(f"sequence numbers with a gap: {[line['seq'] for line in seen]}")
if any(line["kind"] == "route" for line in seen):
    failures.append("a route line though only link and address were asked for")


def told(kind, device, **expected):
    """Whether a line of kind and device holds each expected member (a dotted
    path), "changed" as a set that must include the ones given."""
    for line in seen:
        if line["kind"] != kind or line.get("device") != device:
            continue
        ok = True
        for path, value in expected.items():
            node = line
            for key in path.split("__"):
                node = node.get(key) if isinstance(node, dict) else None
            if path == "changed" and value is not None:
                ok &= node is not None and set(value) <= set(node)
            else:
                ok &= node == value
        if ok:
            return True
    failures.append(f"no {kind} line of {device} with {expected}")
    return False


told("link", "vsan5", link__operstate="lowerlayerdown", link__carrier=False,
     before__operstate="up", before__carrier=True, changed=["operstate", "carrier"])
told("link", "vsan5", link__operstate="up", before__operstate="lowerlayerdown")
told("link", "vsan5", link__mtu=1400, before__mtu=1500, changed=["mtu"])
told("link", "vsan5", link__master="br7", before__master=None, changed=["master"])
told("link", "vsan5", link__master=None, before__master="br7", changed=["master"])
told("link", "vsan5", link__admin_up=False, before__admin_up=True, changed=["admin_up"])
told("link", "vsan5", interface={"name": "vsan5", "if_index": 536870917})
told("address", "vsan5", action="new", address__address="10.5.0.1", state__flags=[])
told("address", "vsan5", address__address="2001:db8:5::5", state__flags=["tentative"],
     before=None, changed=None)
told("address", "vsan5", address__address="2001:db8:5::5", state__flags=[],
     before={"flags": ["tentative"]}, changed=["flags"])

reloads = [json.loads(line) for line in reload.read_text().splitlines()]
for line in reloads:
    for error in validator.iter_errors(line):
        failures.append(f"{line}: {error.message}")
if not any(line["kind"] == "reload" and set(line) == {"schema", "kind", "time", "seq"}
           for line in reloads):
    failures.append(f"no reload line after an overrun: {reloads[:5]}")

lines_text = text.read_text().splitlines()
for wanted in [
    "link new vsan5 (if_index 0x20000005): admin up, operstate lowerlayerdown, carrier off, "
    "mtu 1500, master none (was operstate up, carrier on)",
    "link new vsan5 (if_index 0x20000005): admin up, operstate up, carrier on, mtu 1400, "
    "master none (was mtu 1500)",
    "address new 2001:db8:5::5/64 dev vsan5 (if_index 0x20000005): tentative",
    "address new 2001:db8:5::5/64 dev vsan5 (if_index 0x20000005) (was tentative)",
]:
    if wanted not in lines_text:
        failures.append(f"no text line: {wanted}")
for f in failures:
    print("FAILED:", f)
print(f"{len(seen)} lines, {len(failures)} failures")
sys.exit(1 if failures else 0)
PY
if [ -s "$dir/err" ]; then echo "FAILED: standard error: $(cat "$dir/err")"; status=1; fi
exit $status
