#!/usr/bin/env bash
# Prometheus itself scrapes adrsvc-exporter every second (it asks for
# OpenMetrics first), and its queries see an address added in a network
# namespace and a VRRP master flipping on an emulator timeline in the first
# scrape after each (so within one scrape interval), as the times of the
# samples it stored show.
#
#   exporter_prometheus.sh ADRSVC_EXPORTER ADRSVC_EMUD
set -euo pipefail
export ADRSVC_EXPORTER=$(realpath "$1") ADRSVC_EMUD=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
for tool in prometheus curl python3; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (network namespaces, bind mounts)"; exit 77; }
if [ -z "${ADRSVC_EXPORTER_TEST_PRIVATE:-}" ]; then
  ADRSVC_EXPORTER_TEST_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
source "$here/exporter_lib.sh"
interval_ms=1000
slack_ms=1000  # the emulator thread's lateness allowed on a loaded machine

make_namespace "$work/ns"
in_ns ip link add vsan10 type veth peer name foo0
in_ns ip link set vsan10 up
start_exporter --netns "$work/ns" --transport "$work/tr" --vrrp 10.90.0.254

# Prometheus on a free port, its storage in the test's directory.
prom_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: ${interval_ms}ms
  scrape_timeout: ${interval_ms}ms
scrape_configs:
  - job_name: adrsvc
    static_configs:
      - targets: ["127.0.0.1:$port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)

# The value of an instant query's first sample, or "none". Prometheus' API
# is asked up to four times here and below: on a loaded machine it may take
# more than 5 s to answer.
query() {
  curl -sS --max-time 5 --retry 3 --retry-all-errors "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "none")'
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Waits until QUERY gives VALUE, at most LIMIT ms; prints how long it took.
wait_query() {
  local start=$(now_ms) got
  while :; do
    got=$(query "$1" 2>/dev/null || echo none)
    [ "$got" = "$2" ] && { echo $(( $(now_ms) - start )); return 0; }
    [ $(( $(now_ms) - start )) -gt "$3" ] && { echo "'$1' is $got, not $2, after $3 ms" >&2; return 1; }
    sleep 0.05
  done
}

for _ in $(seq 300); do curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1 && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null || { cat "$work/prometheus.log"; fail "Prometheus did not start"; }
wait_query 'up{job="adrsvc"}' 1 20000 >/dev/null || { cat "$work/prometheus.log"; fail "Prometheus does not scrape the exporter"; }

# (Its API asked again when it is too slow to answer: on a loaded machine
# Prometheus itself may take more than 5 s.)
# The samples Prometheus stored of SERIES in the last minute, "TIME VALUE"
# a line (TIME in ms since the epoch, the start of the scrape).
samples() {
  curl -sS --max-time 5 --retry 3 --retry-all-errors "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1[1m]" |
    python3 -c 'import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    for t, v in r["values"]:
        print(round(float(t) * 1000), v)'
}
# How many scrapes started after FROM and before TO (ms since the epoch).
scrapes_between() { samples 'up{job="adrsvc"}' | awk -v from="$1" -v to="$2" '$1 > from && $1 < to' | wc -l; }

# An address added in the namespace: the first scrape that starts after
# it holds it, as the samples' times show (whatever the load does to the
# time Prometheus takes to store and answer).
in_ns ip addr add 10.90.0.1/24 dev vsan10
added_at=$(now_ms)
address='adrsvc_kernel_address_info{address="10.90.0.1",interface="vsan10",state="preferred"}'
wait_query "$address" 1 $((10 * interval_ms)) >/dev/null || fail "Prometheus did not see the new address"
first=$(samples "$address" | awk 'NR == 1 {print $1}')
missed=$(scrapes_between "$added_at" "$first")
[ "$missed" = 0 ] || fail "$missed scrapes after the address was added did not hold it"
echo "address in the first scrape after it, $((first - added_at)) ms later"

# A VRRP master that flips 3 s after the emulator starts: every scrape that
# starts after the step is due (and a second more for the emulator's thread
# on a loaded machine) holds it.
cat >"$work/switch.json" <<'JSON'
{"vrrp": {"masters": [{"address": "10.90.0.254", "master": 0, "interface": "vsan10"}]},
 "timeline": [{"at_ms": 3000, "vrrp": {"masters": [{"address": "10.90.0.254", "master": 1, "interface": "vsan10"}]}}]}
JSON
start_emud "$work/switch.json"
flip_at=$(( $(now_ms) + 3000 ))
master='adrsvc_vrrp_master{address="10.90.0.254",interface="vsan10"}'
wait_query "$master" 0 3000 >/dev/null || fail "Prometheus did not see the backup state before the flip"
wait_query "$master" 1 $((3000 + 10 * interval_ms)) >/dev/null || fail "Prometheus did not see the flip"
first=$(samples "$master" | awk '$2 == 1 {print $1; exit}')
late=$(samples "$master" | awk -v after=$((flip_at + slack_ms)) '$1 > after && $2 != 1' | wc -l)
[ "$late" = 0 ] || fail "$late scrapes after the flip still said backup"
missed=$(scrapes_between $((flip_at + slack_ms)) "$first")
[ "$missed" = 0 ] || fail "$missed scrapes after the flip did not hold it"
echo "flip in the first scrape after it, $((first - flip_at)) ms after it was due"
[ "$(query 'up{job="adrsvc"}')" = 1 ] || fail "a scrape failed"
echo "exporter_prometheus: Prometheus saw the address and the flip"
