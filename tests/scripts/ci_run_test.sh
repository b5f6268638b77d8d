#!/usr/bin/env bash
# .ci/run fails whenever a step fails, and its last line totals every suite.
# It runs here on a small tree of its own with the same preset names: real
# cmake and ctest over a project of a few tests (one passing, one skipped,
# one disabled per suite) and stand-ins for the other scripts. Each case
# breaks one step, through CI_TEST_BREAK, and checks the exit status and the
# closing line.
#
#   ci_run_test.sh CI_RUN
set -euo pipefail
ci_run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
failed() { echo "FAILED: $*"; status=1; }

tree=$work/tree
mkdir -p "$tree/.ci" "$tree/scripts" "$tree/fuzz" "$tree/bench"
cp "$ci_run" "$tree/.ci/run"
for script in scripts/install-deps.sh scripts/check-format.sh bench/ci.sh; do
  printf '#!/bin/sh\n[ "$CI_TEST_BREAK" != %s ]\n' "$script" >"$tree/$script"
done
cat >"$tree/fuzz/ci.sh" <<'EOF'
#!/bin/sh
if [ "$CI_TEST_BREAK" = fuzzer ]; then echo "fuzzers: 1 passed, 1 failed"; exit 1; fi
[ "$CI_TEST_BREAK" = fuzz/ci.sh ] && exit 1
echo "fuzzers: 2 passed, 0 failed"
EOF
chmod +x "$tree"/scripts/*.sh "$tree"/fuzz/ci.sh "$tree"/bench/ci.sh
cat >"$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(ci_run_test NONE)
if("$ENV{CI_TEST_BREAK}" STREQUAL "configure ${PRESET}")
  message(FATAL_ERROR "configure broken")
endif()
if("$ENV{CI_TEST_BREAK}" STREQUAL "build ${PRESET}")
  add_custom_target(broken ALL COMMAND false)
endif()
enable_testing()
add_test(NAME passes COMMAND sh -c "[ \"$CI_TEST_BREAK\" != \"test ${PRESET}\" ]")
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED ON)
EOF
presets=(default release asan tsan)
python3 - "$tree/CMakePresets.json" "${presets[@]}" <<'PY'
import json, sys
names = sys.argv[2:]
json.dump({
    "version": 6,
    "configurePresets": [{"name": n, "generator": "Ninja", "binaryDir": "${sourceDir}/build/" + n,
                          "cacheVariables": {"PRESET": n}} for n in names],
    "buildPresets": [{"name": n, "configurePreset": n} for n in names],
    "testPresets": [{"name": n, "configurePreset": n} for n in names if n != "release"],
}, open(sys.argv[1], "w"))
PY

# case EXPECTED_RC EXPECTED_LAST_LINE BREAK
case_() {
  local rc=0 last
  CI_TEST_BREAK=$3 bash "$tree/.ci/run" >"$work/out" 2>&1 || rc=$?
  last=$(tail -n 1 "$work/out")
  if [ "$rc" != "$1" ] || [ "$last" != "all stages: $2" ]; then
    failed "break '$3': exit $rc, last line '$last'; expected exit $1, 'all stages: $2'"
    tail -n 20 "$work/out"
  fi
  rm -rf "$tree/build"
}
case_ 0 "5 passed, 0 failed, 6 skipped" none
# A failed step counts as one failure, and the rest of its stage does not run.
case_ 1 "5 passed, 1 failed, 6 skipped" scripts/install-deps.sh
case_ 1 "5 passed, 1 failed, 6 skipped" scripts/check-format.sh
for preset in default asan tsan; do
  case_ 1 "4 passed, 1 failed, 4 skipped" "configure $preset"
  case_ 1 "4 passed, 1 failed, 4 skipped" "build $preset"
  case_ 1 "4 passed, 1 failed, 6 skipped" "test $preset"
done
case_ 1 "5 passed, 1 failed, 6 skipped" "configure release"
case_ 1 "5 passed, 1 failed, 6 skipped" "build release"
case_ 1 "4 passed, 1 failed, 6 skipped" fuzzer
case_ 1 "3 passed, 1 failed, 6 skipped" fuzz/ci.sh
case_ 1 "5 passed, 1 failed, 6 skipped" bench/ci.sh
exit $status
