# The completion scripts that are installed complete as they should, each in
# its own shell.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME shell_completion
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh $<TARGET_FILE:adrsvc_cli>
            ${ADRSVC_BASH_COMPLETION} ${ADRSVC_ZSH_COMPLETION} ${ADRSVC_FISH_COMPLETION})
endif()
