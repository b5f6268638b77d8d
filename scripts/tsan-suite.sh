#!/usr/bin/env bash
# Builds the library, the host transport, the emulator and the tests with
# ThreadSanitizer into build/tsan and runs the tests that use threads: the
# load and fault tests and the transport's concurrency tests. Arguments
# replace the default test filter.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DADRSVC_BUILD_BENCH=OFF -DADRSVC_BUILD_TOOLS=OFF >/dev/null
cmake --build build/tsan --target adrsvc_e2e_tests adrsvc_reliability_e2e_tests
filter=${1:---gtest_filter=Endpoints/Load.*:ServiceFaults.*:Transport.*Thread*:Transport.*OutOfOrder*}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
build/tsan/tests/reliability/adrsvc_reliability_e2e_tests "$filter" --gtest_brief=1
build/tsan/tests/adrsvc_e2e_tests "$filter" --gtest_brief=1
