#!/usr/bin/env bash
# Builds the fuzzers and runs each for a short fixed time on its seed corpus.
# FUZZ_SECONDS sets the time per fuzzer (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz
for src in fuzz/*_fuzz.cc; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cc)
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  # The statistics when it ends well, the whole report when it finds something.
  if "build/fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    tail -n 4 "$work.log"
  else
    status=$?
    grep -v '^#' "$work.log" | tail -n 60
    rm -rf "$work" "$work.log"
    exit "$status"
  fi
  rm -rf "$work" "$work.log"
done
