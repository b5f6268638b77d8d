# The Debian packages: made by CPack from the Release build of the
# adrsvc_release_build fixture (install.cmake), checked, passed through
# lintian, and used from a scratch root.
add_test(NAME debian_packages
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${ADRSVC_RELEASE_BUILD} ${PROJECT_VERSION})
set_tests_properties(debian_packages PROPERTIES TIMEOUT 290 SKIP_RETURN_CODE 77 LABELS unsanitized
  FIXTURES_REQUIRED adrsvc_release_build)
