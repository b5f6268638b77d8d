# The docs and the public headers name the same calls.
add_test(NAME doc_calls COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/doc_calls.sh ${PROJECT_SOURCE_DIR})
