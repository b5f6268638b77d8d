#!/usr/bin/env bash
# Runs the benchmark suite in a short mode so it cannot rot; each program
# is bounded in time, so a stuck peer fails the run instead of stalling it.
# A benchmark that reports an error fails the run too (as root: without
# root, the kernel benchmarks report that they need it).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default/bench/adrsvc_bench
[ -x "$bin" ] || { echo "no benchmarks built"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0

# run NAME PROGRAM ARGS...: the program's last lines, and the benchmarks that
# reported an error, each named.
run() {
  local name=$1
  shift
  "$@" --benchmark_min_time=0.01 --benchmark_format=console \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json 2>&1 | tail -n 60
  python3 - "$out/$name.json" "$(id -u)" <<'PY' || status=1
import json, sys
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
as_root = sys.argv[2] == "0"
bad = [b for b in benchmarks if b.get("error_occurred")
       and (as_root or not b.get("error_message", "").startswith("needs root"))]
for b in bad:
    print(f"FAILED benchmark {b['name']}: {b.get('error_message', '')}")
sys.exit(1 if bad else 0)
PY
}

# The 100,000-entry kernel namespace is for full runs only.
run adrsvc_bench timeout 900 env -u ADRSVC_BENCH_100K "$bin"
# The exchange in a plain client, a few iterations.
plain=build/default/bench/adrsvc_plain_client
if [ -x "$plain" ]; then
  timeout 120 "$plain" --iterations 20 || status=1
fi
# Start-up of the front end, a few runs.
if command -v python3 >/dev/null && [ -x build/default/tools/adrsvc ]; then
  timeout 300 python3 bench/startup.py --runs 10
fi
# The Python binding beside the same calls from C.
python_bench=build/default/bench/adrsvc_python_bench
if [ -x "$python_bench" ]; then
  run adrsvc_python_bench timeout 300 "$python_bench"
fi
exit $status
