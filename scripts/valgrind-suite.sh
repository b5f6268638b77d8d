#!/usr/bin/env bash
# Runs every test program of the default build under valgrind memcheck: any
# memory error or definite/indirect leak fails it. Forked children (the
# services emulator, shell commands) are not traced. Arguments are passed to
# each test program (e.g. --gtest_filter=...). The command-line tools' tests
# are not programs of their own here: the asan preset's LeakSanitizer covers
# the whole suite, those included.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null && cmake --build --preset default
failed=0
for test in build/default/tests/adrsvc_unit_tests build/default/tests/adrsvc_e2e_tests \
            build/default/tests/reliability/adrsvc_reliability_unit_tests \
            build/default/tests/reliability/adrsvc_reliability_e2e_tests \
            build/default/tests/kernel/adrsvc_kernel_tests; do
  [ -x "$test" ] || continue
  echo "== valgrind $(basename "$test")"
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       --trace-children=no --suppressions=scripts/valgrind.supp "$test" --gtest_brief=1 "$@"; then
    failed=1
  fi
done
exit "$failed"
