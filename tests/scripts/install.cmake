# One plain Release build configured for /usr, shared by the install test and
# the package test (ADRSVC_RELEASE_BUILD, the fixture adrsvc_release_build).
# The label "unsanitized" marks the tests that check only what no sanitizer
# of the calling build reaches (that Release tree, the Python type check):
# the sanitizer presets leave them out, as they would repeat the default run.
set(ADRSVC_RELEASE_BUILD ${PROJECT_BINARY_DIR}/release-build)
add_test(NAME release_build
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release_build.sh ${PROJECT_SOURCE_DIR} ${ADRSVC_RELEASE_BUILD})
set_tests_properties(release_build PROPERTIES FIXTURES_SETUP adrsvc_release_build TIMEOUT 290
  LABELS unsanitized)

# That build installed into a temporary prefix other than the one it was
# configured for: the layout, the symbol versions, and the examples and
# single-library programs built outside the tree against the installed
# package and run against the services emulator; again after moving the
# prefix.
add_test(NAME install_and_consume
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_SOURCE_DIR}
          ${ADRSVC_RELEASE_BUILD} ${PROJECT_VERSION})
set_tests_properties(install_and_consume PROPERTIES TIMEOUT 290 LABELS unsanitized
  FIXTURES_REQUIRED adrsvc_release_build)
