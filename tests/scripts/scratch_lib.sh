# Shell helpers of the install and package tests, which work in a scratch
# directory $work of their own.

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a step quietly, showing its output only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$*"; }; }

# Starts the daemon ADRSVC_EMUD on a transport directory of the test's own
# (exported as ADRSVC_TRANSPORT_DIR) and waits until it says it serves; its
# process id is in emud, and it is killed when the test exits.
start_emud() {
  export ADRSVC_TRANSPORT_DIR=$work/transport
  mkdir "$ADRSVC_TRANSPORT_DIR"
  "$1" >"$work/emud.log" 2>&1 &
  emud=$!
  trap 'kill $emud 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 100); do grep -q serving "$work/emud.log" && break; sleep 0.1; done
  grep -q serving "$work/emud.log" || { cat "$work/emud.log"; fail "adrsvc-emud did not start"; }
}
