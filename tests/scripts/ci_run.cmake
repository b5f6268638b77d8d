# .ci/run fails when any step of any stage fails, and totals every suite in
# its last line (on a small tree of its own: ci_run_test.sh).
add_test(NAME ci_run
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/ci_run_test.sh ${PROJECT_SOURCE_DIR}/.ci/run)
set_tests_properties(ci_run PROPERTIES LABELS unsanitized)
