# A fresh build installed into a temporary prefix: the layout, the symbol
# versions, and the examples built outside the tree against the installed
# package and run against the services emulator.
add_test(NAME install_and_consume
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
set_tests_properties(install_and_consume PROPERTIES TIMEOUT 290)
