# The manual pages: they render without warnings and cover the command table.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME man_pages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/man_pages.sh $<TARGET_FILE:adrsvc_cli>
            $<TARGET_FILE:adrsvc_emud> ${PROJECT_BINARY_DIR}/generated/man
            ${PROJECT_SOURCE_DIR}/docs/man $<TARGET_FILE:adrsvc_exporter>)
  if(NOT TARGET adrsvc_man_pages)
    # Still listed, so that a build without scdoc says what it did not check.
    set_tests_properties(man_pages PROPERTIES DISABLED ON)
    message(STATUS "Test man_pages: disabled, scdoc not found")
  endif()
endif()
