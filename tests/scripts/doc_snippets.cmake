# Every C snippet of the docs compiles (as C99, against the public headers)
# and runs against the sample switch, without printing memory it never set.
set(_doc_pages ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/api.md
               ${PROJECT_SOURCE_DIR}/docs/consuming.md ${PROJECT_SOURCE_DIR}/docs/emulator.md)
set(_snippets_c ${CMAKE_CURRENT_BINARY_DIR}/doc_snippets.c)
set(_snippets_main ${CMAKE_CURRENT_LIST_DIR}/doc_snippets_main.c)
add_custom_command(OUTPUT ${_snippets_c}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/doc_snippets.sh ${_snippets_c} ${_snippets_main}
          ${PROJECT_SOURCE_DIR} ${_doc_pages}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/doc_snippets.sh ${_doc_pages}
  COMMENT "Gathering the docs' C snippets")
add_executable(adrsvc_doc_snippets ${_snippets_c})
set_source_files_properties(${_snippets_c} PROPERTIES OBJECT_DEPENDS ${_snippets_main})
set_target_properties(adrsvc_doc_snippets PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_definitions(adrsvc_doc_snippets PRIVATE _POSIX_C_SOURCE=200809L)
# Snippets show a call and its result; they need not use every variable.
target_compile_options(adrsvc_doc_snippets PRIVATE -O0 -Wno-unused-variable
  -Wno-unused-but-set-variable -Wno-unused-parameter)
target_link_libraries(adrsvc_doc_snippets PRIVATE adrsvc adrsvc_host adrsvc_emu)
add_test(NAME doc_snippets
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/doc_snippets_run.sh $<TARGET_FILE:adrsvc_doc_snippets>)

# Every C block of the docs that begins with its #include lines is a whole
# program: each is compiled alone, as C99, with only the headers it includes
# (a call whose header it lacks is an error), and linked as a consumer links.
set(_programs_dir ${CMAKE_CURRENT_BINARY_DIR}/doc_programs)
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/doc_programs.sh ${_programs_dir}
                        ${PROJECT_SOURCE_DIR} ${_doc_pages}
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_doc_pages}
             ${CMAKE_CURRENT_LIST_DIR}/doc_programs.sh)
file(GLOB _programs ${_programs_dir}/*.c)
foreach(_program ${_programs})
  get_filename_component(_name ${_program} NAME_WE)
  add_executable(adrsvc_doc_program_${_name} ${_program})
  set_target_properties(adrsvc_doc_program_${_name} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_compile_definitions(adrsvc_doc_program_${_name} PRIVATE _POSIX_C_SOURCE=200809L)
  target_compile_options(adrsvc_doc_program_${_name} PRIVATE -Werror=implicit-function-declaration)
  target_link_libraries(adrsvc_doc_program_${_name} PRIVATE adrsvc adrsvc_host)
endforeach()
