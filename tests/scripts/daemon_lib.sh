# Shell helpers of the tests that run adrsvc-emud: a scratch directory $dir,
# and the daemon's process id in $pid, killed and waited for when the test
# exits.

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits until FILE holds a line matching PATTERN (at most 10 s).
wait_for() {
  for _ in $(seq 200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1:"; cat "$1"; return 1
}
