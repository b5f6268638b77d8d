#!/usr/bin/env bash
# Runs the benchmark suite in a short mode so it cannot rot; each program
# is bounded in time, so a stuck peer fails the run instead of stalling it.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default/bench/adrsvc_bench
[ -x "$bin" ] || { echo "no benchmarks built"; exit 0; }
# The 100,000-entry kernel namespace is for full runs only.
timeout 900 env -u ADRSVC_BENCH_100K "$bin" --benchmark_min_time=0.01 --benchmark_format=console 2>&1 | tail -n 60
# The exchange in a plain client, a few iterations.
plain=build/default/bench/adrsvc_plain_client
if [ -x "$plain" ]; then
  timeout 120 "$plain" --iterations 20
fi
# Start-up of the front end, a few runs.
if command -v python3 >/dev/null && [ -x build/default/tools/adrsvc ]; then
  timeout 300 python3 bench/startup.py --runs 10
fi
# The Python binding beside the same calls from C.
python_bench=build/default/bench/adrsvc_python_bench
if [ -x "$python_bench" ]; then
  timeout 300 "$python_bench" --benchmark_min_time=0.01 --benchmark_format=console 2>&1 | tail -n 12
fi
