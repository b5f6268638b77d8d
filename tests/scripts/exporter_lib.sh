# Shell helpers of the exporter's tests: a scratch directory $work, a network
# namespace of the test's own at $work/ns (commands in it: in_ns CMD...),
# adrsvc-emud and adrsvc-exporter started in the background, every process
# they start stopped when the test exits. Sourced inside a private mount
# namespace (the namespace's bind mount goes with it).

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  umount -l "$work/ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until FILE holds a line matching PATTERN (at most 10 s).
wait_for() {
  for _ in $(seq 200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1:"; cat "$1"; return 1
}

# A new network namespace bound at PATH, held by a sleeping process.
make_namespace() {
  unshare --net sleep 100000 &
  local holder=$!
  pids+=("$holder")
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  [ -e "$1" ] || touch "$1"
  mount --bind "/proc/$holder/ns/net" "$1"
}
in_ns() { nsenter --net="$work/ns" "$@"; }

# adrsvc-emud on $work/tr serving FILE; its process id in $emud.
start_emud() {
  "$ADRSVC_EMUD" -c "$1" -d "$work/tr" >"$work/emud.log" 2>&1 &
  emud=$!
  pids+=("$emud")
  wait_for "$work/emud.log" serving
}
# SIGHUP to the emulator after FILE was copied over its description.
reload_emud() {
  cp "$1" "$work/switch.json"
  local before
  before=$(grep -c reloaded "$work/emud.log" || true)
  kill -HUP "$emud"
  for _ in $(seq 200); do
    [ "$(grep -c reloaded "$work/emud.log" || true)" -gt "$before" ] && return 0
    sleep 0.05
  done
  cat "$work/emud.log"; fail "the emulator did not reload"
}

# adrsvc-exporter on a free loopback port with ARGS (and with
# $exporter_nofile set, that limit of descriptors: SOFT:HARD); its process id
# in $exporter_pid, its port in $port, its standard error in
# $work/exporter.log.
start_exporter() {
  ${exporter_nofile:+prlimit --nofile=$exporter_nofile} \
    "$ADRSVC_EXPORTER" --listen 127.0.0.1:0 "$@" 2>"$work/exporter.log" &
  exporter_pid=$!
  pids+=("$exporter_pid")
  wait_for "$work/exporter.log" 'listening on'
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/exporter.log")
}

# One scrape into $work/scrape; its HTTP status in $code. Extra curl ARGS.
scrape() {
  code=$(curl -sS --max-time 20 -o "$work/scrape" -w '%{http_code}' "$@" \
    "http://127.0.0.1:$port/metrics")
}
has() { grep -qxF -- "$1" "$work/scrape" || { grep -E "^adrsvc_(default|kernel|service|vrrp)" "$work/scrape"; fail "no line: $1"; }; }
lacks() { ! grep -qF -- "$1" "$work/scrape" || { grep -F -- "$1" "$work/scrape"; fail "a line has: $1"; }; }
value_of() { awk -v name="$1" '$1 == name {print $2}' "$work/scrape"; }
