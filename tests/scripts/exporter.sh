#!/usr/bin/env bash
# adrsvc-exporter as a scraper meets it, on the real kernel in a network
# namespace of its own and adrsvc-emud: its metrics agree with "ip -j addr"
# and with the services' description, a change of either is in the next
# scrape, promtool finds nothing to say, OpenMetrics is served when asked,
# --max-series caps the address series; and bad input is told or counted
# while it goes on serving: a malformed --vrrp list, services that do not
# answer (bounded by --timeout), a namespace that goes away and comes back,
# 10,000 scrapes at once, clients that stop reading, scrapes past the
# connection limit; HEAD makes no render.
#
#   exporter.sh ADRSVC_EXPORTER ADRSVC_EMUD
set -euo pipefail
export ADRSVC_EXPORTER=$(realpath "$1") ADRSVC_EMUD=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

# ---- The command line: refused with one line and exit 2 --------------------
bad_list=$(mktemp)
trap 'rm -f "$bad_list"' EXIT
printf '10.0.0.1\n# a comment\n\n10.0.0.300\n' >"$bad_list"
while IFS='|' read -r args expected; do
  rc=0
  # shellcheck disable=SC2086
  err=$(timeout 10 "$ADRSVC_EXPORTER" --listen 127.0.0.1:0 $args 2>&1 >/dev/null) || rc=$?
  [ "$rc" = 2 ] && [[ "$err" == *"$expected"* ]] ||
    { echo "FAIL: '$args': exit $rc, '$err' (expected exit 2 and '$expected')"; exit 1; }
done <<EOF_CASES
--vrrp 10.0.0.1,10.0.0.300|--vrrp: not an IPv4 or IPv6 address: "10.0.0.300"
--vrrp 10.0.0.1,,10.0.0.2|--vrrp: not an IPv4 or IPv6 address: ""
--vrrp 10.0.0.1/24|--vrrp: not an IPv4 or IPv6 address: "10.0.0.1/24"
--vrrp 2001:db8::1,2001:db8:0::1|"2001:db8:0::1" is given twice
--vrrp-file $bad_list|$bad_list:4: not an IPv4 or IPv6 address: "10.0.0.300"
--vrrp-file /nonexistent/list|/nonexistent/list: No such file or directory
--timeout 0|--timeout: not a number of seconds more than 0
--max-series many|--max-series: not a decimal number
--no-kernel --no-services|nothing to export
EOF_CASES
rc=0; err=$(timeout 10 "$ADRSVC_EXPORTER" --listen 127.0.0.1:99999 2>&1) || rc=$?
[ "$rc" = 2 ] && [[ "$err" == *"--listen: not ADDR:PORT"* ]] || { echo "FAIL: --listen: $rc $err"; exit 1; }
"$ADRSVC_EXPORTER" --help | grep -q -- '--max-series' || { echo "FAIL: --help"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "command line checked; skipped the rest: needs root (network namespaces, bind mounts)"
  exit 77
fi
# The rest in a private mount namespace, where the namespace's bind mount
# lives and dies with the test.
if [ -z "${ADRSVC_EXPORTER_TEST_PRIVATE:-}" ]; then
  ADRSVC_EXPORTER_TEST_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
rm -f "$bad_list"
source "$here/exporter_lib.sh"

make_namespace "$work/ns"
# No duplicate address detection: an address leaving it between a scrape
# and the "ip -j" after it would tell them apart.
in_ns sysctl -qw net.ipv6.conf.default.accept_dad=0
in_ns ip link set lo up
in_ns ip link add eth1 type veth peer name vsan10
in_ns ip link add foo0 type veth peer name foo1
for d in eth1 vsan10 foo0 foo1; do in_ns ip link set "$d" up; done
in_ns ip addr add 10.50.0.1/24 dev eth1
in_ns ip addr add 10.50.9.9/24 dev foo0
in_ns ip -6 addr add 2001:db8:50::1/64 dev vsan10 nodad

cat >"$work/switch1.json" <<'JSON'
{"interfaces": [{"name": "eth1", "addresses": ["10.50.0.1/24"]},
                {"name": "vsan10", "addresses": ["2001:db8:50::1/64", "10.60.0.1/16"]}],
 "vrrp": {"masters": [{"address": "10.50.0.254", "master": 0, "interface": "eth1"},
                      {"address": "2001:db8:50::fe", "master": 1, "interface": "vsan10"}]}}
JSON
sed 's/"master": 0/"master": 1/' "$work/switch1.json" >"$work/switch2.json"
# Both services away: they read every request and answer none.
sed 's/^ "vrrp"/ "timeline": [{"at_ms": 0, "down": [35, 70]}],\n "vrrp"/' "$work/switch1.json" >"$work/hung.json"
cp "$work/switch1.json" "$work/switch.json"
start_emud "$work/switch.json"
printf '10.50.0.254\n2001:db8:50::fe\n' >"$work/vrrp.list"
start_exporter --netns "$work/ns" --transport "$work/tr" --vrrp-file "$work/vrrp.list" --timeout 0.5

# The kernel's addresses on devices of switch names, as "ip -j addr" lists
# them, against the scrape's.
kernel_agrees() {
  in_ns ip -j addr show >"$work/ip.json"
  python3 - "$work/ip.json" "$work/scrape" <<'PY'
import json, re, sys
names = {"eth1": 268435456, "vsan10": 536870922}
want = set()
for dev in json.load(open(sys.argv[1])):
    if dev["ifname"] not in names: continue
    for a in dev["addr_info"]:
        state = next((s for s in ("dadfailed", "optimistic", "tentative", "deprecated")
                      if a.get(s)), "preferred")
        want.add((dev["ifname"], str(names[dev["ifname"]]), a["local"], str(a["prefixlen"]),
                  "ipv4" if a["family"] == "inet" else "ipv6", a["scope"], state))
got = set()
pattern = re.compile(r'adrsvc_kernel_address_info\{interface="([^"]*)",if_index="(\d+)",'
                     r'address="([^"]*)",prefix_len="(\d+)",family="(\w+)",scope="(\w+)",'
                     r'state="(\w+)"\} 1$')
for line in open(sys.argv[2]):
    m = pattern.match(line.strip())
    if m: got.add(m.groups())
if got != want:
    print("kernel addresses differ:\n only scraped:", sorted(got - want), "\n only listed:", sorted(want - got))
    sys.exit(1)
PY
}

# The same within two seconds: for what the kernel makes on its own from a
# work queue (a device's link-local IPv6 address), told a moment later.
agrees_soon() {
  for _ in $(seq 40); do scrape; kernel_agrees >/dev/null && return 0; sleep 0.05; done
  kernel_agrees
}

scrape
[ "$code" = 200 ] || fail "scrape: HTTP $code"
agrees_soon || fail "the first scrape"
if command -v promtool >/dev/null; then
  out=$(promtool check metrics <"$work/scrape" 2>&1) || { echo "$out"; fail "promtool check metrics failed"; }
  [ -z "$out" ] || { echo "$out"; fail "promtool check metrics has something to say"; }
else
  echo "SKIP promtool check metrics: promtool is not installed (scripts/install-deps.sh installs prometheus)"
fi
has 'adrsvc_exporter_kernel_view_up 1'
has 'adrsvc_service_up{service="address_config"} 1'
has 'adrsvc_service_up{service="vrrp"} 1'
has 'adrsvc_service_address_info{interface="eth1",if_index="268435456",address="10.50.0.1",prefix_len="24",family="ipv4"} 1'
has 'adrsvc_service_address_info{interface="vsan10",if_index="536870922",address="10.60.0.1",prefix_len="16",family="ipv4"} 1'
has 'adrsvc_vrrp_master{address="10.50.0.254",interface="eth1"} 0'
has 'adrsvc_vrrp_master{address="2001:db8:50::fe",interface="vsan10"} 1'
has 'adrsvc_default_route{family="ipv4"} 0'
has 'adrsvc_exporter_build_info{version="'"$("$ADRSVC_EXPORTER" --version | awk '{print $2}')"'"} 1'
lacks 'address="10.50.9.9"'  # foo0 has no switch name

# A change of the kernel is in the very next scrape, with no wait between
# (the kernel tells an IPv4 address and a route before the command
# returns; an IPv6 address from a work queue, a moment later).
in_ns ip addr add 10.50.0.7/24 dev eth1
in_ns ip route add default via 10.50.0.254 dev eth1
scrape
kernel_agrees || fail "after adding an address"
has 'adrsvc_kernel_address_info{interface="eth1",if_index="268435456",address="10.50.0.7",prefix_len="24",family="ipv4",scope="global",state="preferred"} 1'
in_ns ip -6 addr add 2001:db8:50::7/64 dev eth1 nodad preferred_lft 0
for _ in $(seq 40); do scrape; grep -q 'address="2001:db8:50::7"' "$work/scrape" && break; sleep 0.05; done
has 'adrsvc_kernel_address_info{interface="eth1",if_index="268435456",address="2001:db8:50::7",prefix_len="64",family="ipv6",scope="global",state="deprecated"} 1'
kernel_agrees || fail "after adding an IPv6 address"
has 'adrsvc_default_route{family="ipv4"} 1'
has 'adrsvc_default_gateway_info{family="ipv4",gateway="10.50.0.254",interface="eth1"} 1'
in_ns ip addr del 10.50.0.7/24 dev eth1
in_ns ip route replace default dev vsan10
scrape
kernel_agrees || fail "after removing an address"
has 'adrsvc_default_gateway_info{family="ipv4",gateway="",interface="vsan10"} 1'
[ "$(value_of 'adrsvc_exporter_kernel_changes_total{kind="address",action="del"}')" -ge 1 ] ||
  fail "the removal was not counted"

# A change of the services too: the VRRP master flips.
reload_emud "$work/switch2.json"
scrape
has 'adrsvc_vrrp_master{address="10.50.0.254",interface="eth1"} 1'

# OpenMetrics when the scraper asks for it, the text format otherwise.
scrape -D "$work/headers" -H 'Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5'
grep -qi '^content-type: application/openmetrics-text; version=1.0.0' "$work/headers" ||
  fail "no OpenMetrics for its Accept header: $(cat "$work/headers")"
[ "$(tail -n 1 "$work/scrape")" = "# EOF" ] || fail "OpenMetrics without # EOF"
has '# TYPE adrsvc_kernel_address info'
has '# TYPE adrsvc_exporter_scrapes counter'
scrape -D "$work/headers" -H 'Accept: application/openmetrics-text;q=0,text/plain'
grep -qi '^content-type: text/plain; version=0.0.4' "$work/headers" || fail "q=0 was served OpenMetrics"

# The list of virtual addresses read again on SIGHUP; a bad one is counted
# and the last one stays.
printf '10.50.0.254\n10.50.0.\n' >"$work/vrrp.list"
kill -HUP "$exporter_pid"
wait_for "$work/exporter.log" 'the last list stays'
grep -q 'vrrp.list:2: not an IPv4 or IPv6 address: "10.50.0."' "$work/exporter.log" ||
  fail "the refused list's line was not named: $(cat "$work/exporter.log")"
scrape
has 'adrsvc_exporter_vrrp_list_reload_failures_total 1'
has 'adrsvc_vrrp_master{address="2001:db8:50::fe",interface="vsan10"} 1'
printf '10.50.0.254\n' >"$work/vrrp.list"
kill -HUP "$exporter_pid"
wait_for "$work/exporter.log" 'watching 1 virtual addresses'
scrape
lacks 'address="2001:db8:50::fe"'

# Services that answer nothing: the scrape ends within --timeout (0.5 s),
# without their metrics, their failures counted, the kernel's metrics kept.
reload_emud "$work/hung.json"
start=$(date +%s%N)
scrape
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$code" = 200 ] || fail "scrape with hung services: HTTP $code"
[ "$took_ms" -lt 2500 ] || fail "a scrape with hung services took $took_ms ms (--timeout 0.5)"
has 'adrsvc_service_up{service="address_config"} 0'
has 'adrsvc_service_up{service="vrrp"} 0'
lacks 'adrsvc_service_address_info{'
lacks 'adrsvc_vrrp_master{'
[ "$(value_of 'adrsvc_exporter_service_failures_total{message="if_inet_addrs",reason="timeout"}')" -ge 1 ] ||
  fail "the address list's timeout was not counted"
kernel_agrees || fail "the kernel's metrics with hung services"
# A scraper's own shorter timeout bounds the wait too (nine tenths of it),
# as the exporter measures its requests.
waited() { value_of 'adrsvc_exporter_service_request_duration_seconds_sum{message="if_inet_addrs"}'; }
before=$(waited)
scrape -H 'X-Prometheus-Scrape-Timeout-Seconds: 0.1'
python3 -c 'import sys; w = float(sys.argv[2]) - float(sys.argv[1]); sys.exit(0 if 0.05 < w < 0.3 else f"waited {w} s")' "$before" "$(waited)" ||
  fail "the scraper's timeout of 0.1 s did not bound the wait"
reload_emud "$work/switch1.json"
scrape
has 'adrsvc_service_up{service="address_config"} 1'

# The namespace goes away: no kernel metrics, the failure counted, the
# services' still there; a new namespace at the same path is followed.
# As "ip netns delete" does: detached, though the view still holds it open.
umount -l "$work/ns"
scrape
[ "$code" = 200 ] || fail "scrape without the namespace: HTTP $code"
has 'adrsvc_exporter_kernel_view_up 0'
lacks 'adrsvc_kernel_address_info{'
has 'adrsvc_service_up{service="address_config"} 1'
[ "$(value_of 'adrsvc_exporter_kernel_view_failures_total{operation="open"}')" -ge 1 ] ||
  fail "the view's failure was not counted"
make_namespace "$work/ns"
in_ns sysctl -qw net.ipv6.conf.default.accept_dad=0
in_ns ip link add vsan10 type veth peer name foo2
in_ns ip link set vsan10 up
in_ns ip addr add 10.70.0.1/24 dev vsan10
scrape
has 'adrsvc_exporter_kernel_view_up 1'
agrees_soon || fail "in the new namespace"

# HEAD: a scrape's headers, no render and no body.
before=$(curl -sS --max-time 20 "http://127.0.0.1:$port/metrics" | awk '$1 == "adrsvc_exporter_scrape_renders_total" {print $2}')
curl -sS --max-time 20 -I -o "$work/headers" -w '%{http_code} %{size_download}' \
  "http://127.0.0.1:$port/metrics" >"$work/head" || fail "HEAD /metrics"
[ "$(cat "$work/head")" = "200 0" ] && grep -qi '^content-type: text/plain; version=0.0.4' "$work/headers" ||
  fail "HEAD /metrics: $(cat "$work/head") $(cat "$work/headers")"
scrape
[ "$(value_of adrsvc_exporter_scrape_renders_total)" = $((before + 1)) ] || fail "HEAD made a render"

# N scrapes at once on PORT (with "stopped": beside clients that stop: one
# that sends half a request, one that never reads its answers, one that
# leaves at once). Each scrape is answered whole or refused with 503 and
# Retry-After, and the exporter's counts agree: every refusal counted, the
# stopped clients counted once the 10 s idle limit has closed them.
cat >"$work/concurrent.py" <<'PY'
import re, resource, selectors, socket, sys, time
port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
clients = min(int(sys.argv[2]), hard - 100)
with_stopped = sys.argv[3:] == ["stopped"]

def counters():
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        text = b"".join(iter(lambda: s.recv(65536), b"")).decode()
    return {m[0]: float(m[1]) for m in re.findall(r"^(adrsvc_exporter_\S+) (\S+)$", text, re.M)}
def grown(before, after, name):
    return after.get(name, 0) - before.get(name, 0)

before = counters()
stopped_at = time.monotonic()
if with_stopped:
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # never ends its request
    unread = socket.create_connection(("127.0.0.1", port))
    unread.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Never reads: more answers than the kernel's buffers hold.
    unread.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 1000)
    socket.create_connection(("127.0.0.1", port)).close()     # leaves at once

sel = selectors.DefaultSelector()
request = b"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n"
pending = {}
for _ in range(clients):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_WRITE)
    pending[s] = b""
codes = {}
while pending:
    events = sel.select(timeout=60)
    if not events:
        print("stuck with", len(pending), "clients unanswered"); sys.exit(1)
    for key, mask in events:
        s = key.fileobj
        if mask & selectors.EVENT_WRITE:
            try:
                s.send(request)
                sel.modify(s, selectors.EVENT_READ)
                continue
            except OSError as error:
                chunk, failure = b"", error.strerror
        else:
            try:
                chunk, failure = s.recv(65536), None
            except OSError as error:
                chunk, failure = b"", error.strerror
        if chunk:
            pending[s] += chunk
            continue
        answer = pending.pop(s)
        sel.unregister(s)
        s.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else failure or "none"
        if status == "200" and not body.rstrip().endswith(b"adrsvc_exporter_series_dropped_total 0"):
            status = "cut"
        if status == "503" and b"\r\nRetry-After: 1" not in head:
            status = "503 without Retry-After"
        codes[status] = codes.get(status, 0) + 1
print("concurrent scrapes:", codes)
after = counters()
bad = {k: v for k, v in codes.items() if k not in ("200", "503")}
if bad or codes.get("200", 0) == 0:
    unanswered = {k: grown(before, after, k) for k in after if "_unanswered_" in k}
    sys.exit(f"answers: {codes}; the exporter counted {unanswered}")

refused = sum(grown(before, after, f'adrsvc_exporter_http_refused_total{{reason="{r}"}}')
              for r in ("busy", "waiting"))
if refused != codes.get("503", 0):
    sys.exit(f"{codes.get('503', 0)} answers were 503, {refused} refusals counted")
if grown(before, after, "adrsvc_exporter_scrapes_total") < codes["200"]:
    sys.exit("the scrapes were not counted")
print("renders:", grown(before, after, "adrsvc_exporter_scrape_renders_total"))
if not with_stopped:
    sys.exit(0)

# The stopped clients, closed by the idle limit, counted: the half request
# and the one that left as closed before a request, the reader that
# stopped as a timeout.
time.sleep(max(0, stopped_at + 11 - time.monotonic()))
for _ in range(100):
    after = counters()
    no_request = grown(before, after, 'adrsvc_exporter_http_unanswered_total{reason="no_request"}')
    timeout = grown(before, after, 'adrsvc_exporter_http_unanswered_total{reason="timeout"}')
    if no_request >= 2 and timeout >= 1:
        break
    time.sleep(0.1)
else:
    sys.exit(f"stopped clients: {no_request} closed before a request, {timeout} timeouts counted")
PY
concurrent() {
  python3 "$work/concurrent.py" "$port" "$@" || { tail -n 20 "$work/exporter.log"; fail "$1 concurrent scrapes"; }
}
concurrent 10000 stopped
scrape
[ "$code" = 200 ] || fail "scrape after the concurrent ones: HTTP $code"

# --max-series: one series per address, the rest left out and counted.
kill "$exporter_pid"; wait "$exporter_pid" || fail "SIGTERM: the exporter did not exit 0"
start_exporter --netns "$work/ns" --transport "$work/tr" --max-series 2
scrape
[ "$(grep -c '_address_info{' "$work/scrape")" = 2 ] || fail "--max-series 2 gave $(grep -c '_address_info{' "$work/scrape")"
has 'adrsvc_exporter_series_limit 2'
[ "$(value_of adrsvc_exporter_series_dropped_total)" -ge 1 ] || fail "left-out series not counted"

# Past its connection limit (128: 192 descriptors less those it keeps for
# itself) connections wait to be accepted: each scrape is still answered.
kill "$exporter_pid"; wait "$exporter_pid" || fail "SIGTERM: the exporter did not exit 0"
exporter_nofile=192:192 start_exporter --netns "$work/ns" --transport "$work/tr"
scrape
has 'adrsvc_exporter_http_connection_limit 128'
concurrent 1000
echo "exporter: metrics, changes, formats and bad input checked"
