#!/usr/bin/env bash
# Builds the fuzzers and runs each for a short fixed time on a copy of its
# seed corpus, FUZZ_JOBS of them at a time (default 2; each fuzzer is one
# process). FUZZ_SECONDS sets the time per fuzzer (default 10). Every fuzzer
# runs; the last line counts them ("fuzzers: N passed, N failed") and the
# script fails when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
jobs=${FUZZ_JOBS:-2}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one fuzzer; its output in $work/NAME.log, its exit status in
# $work/NAME.rc.
fuzz_one() {
  local name=$1 rc=0
  mkdir "$work/$name"
  cp -r "fuzz/corpus/$name/." "$work/$name/" 2>/dev/null || true
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$name/" "$work/$name" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

names=()
for src in fuzz/*_fuzz.cc; do
  [ -e "$src" ] || continue
  names+=("$(basename "$src" .cc)")
done
echo "fuzzing ${#names[@]} fuzzers for ${seconds}s each, $jobs at a time"
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

# The statistics of each that ended well, the whole report of each that
# found something.
passed=0 failed=0
for name in "${names[@]}"; do
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo "none")
  if [ "$rc" = 0 ]; then
    echo "fuzzed $name:"
    tail -n 5 "$work/$name.log"
    passed=$((passed + 1))
  else
    echo "FAILED $name (exit $rc):"
    grep -v '^#' "$work/$name.log" | tail -n 60
    failed=$((failed + 1))
  fi
done
echo "fuzzers: $passed passed, $failed failed"
[ "$failed" = 0 ]
