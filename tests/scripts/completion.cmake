# The bash completion script that is installed completes as it should.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME bash_completion
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${ADRSVC_COMPLETION}
            $<TARGET_FILE:adrsvc_cli>)
endif()
