# Golden-output tests of the adrsvc command: one test per tests/cli/*.golden
# case (its command line, exit code, standard output and standard error).
if(ADRSVC_BUILD_TOOLS)
  file(GLOB _cli_cases CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cli/*.golden)
  foreach(_case ${_cli_cases})
    get_filename_component(_name ${_case} NAME_WE)
    add_test(NAME cli.${_name}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_golden.sh $<TARGET_FILE:adrsvc_cli> ${_case})
    set_tests_properties(cli.${_name} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
endif()

# The same answers from an adrsvc-emud in another process (transport_daemon);
# the daemon's options, SIGHUP reload, trace and refused descriptions (emud).
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME cli.transport_daemon COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_transport.sh
           $<TARGET_FILE:adrsvc_cli> $<TARGET_FILE:adrsvc_emud>)
  add_test(NAME cli.emud COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_emud.sh
           $<TARGET_FILE:adrsvc_cli> $<TARGET_FILE:adrsvc_emud>)
  # --timeout against late and dropped replies, the default directory (as
  # root in a private mount namespace), refused directories.
  add_test(NAME cli.services COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_services.sh
           $<TARGET_FILE:adrsvc_cli> $<TARGET_FILE:adrsvc_emud>)
  # wait address and wait default-route through the real kernel (DAD, a
  # duplicate, no carrier) and --dev, in a network namespace of their own.
  add_test(NAME cli.kernel_wait COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_kernel_wait.sh
           $<TARGET_FILE:adrsvc_cli>)
  set_tests_properties(cli.kernel_wait PROPERTIES SKIP_RETURN_CODE 77)
  # monitor's lines for carrier, down and up, MTU, master and an address's
  # state, against the schema of docs/json.md.
  add_test(NAME cli.monitor COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_monitor.sh
           $<TARGET_FILE:adrsvc_cli> ${PROJECT_SOURCE_DIR}/docs/json.md)
  set_tests_properties(cli.monitor PROPERTIES SKIP_RETURN_CODE 77)
  # A timeline in real time with wait vrrp; record then replay.
  add_test(NAME cli.timeline COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_timeline.sh
           $<TARGET_FILE:adrsvc_cli> $<TARGET_FILE:adrsvc_emud>)
endif()

# The README's quick start and command tour show what the command prints.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME cli.readme
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_readme.sh ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/tests/cli/show_brief.golden $<TARGET_FILE:adrsvc_cli>)

  # The unique prefixes of the command words stay unique.
  add_test(NAME cli.abbreviations COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_abbreviations.sh
           $<TARGET_FILE:adrsvc_cli>)

  # Signals, output errors and closed standard descriptors. The preloaded
  # module holds the emulator while its first socket is bound; it is built
  # without the sanitizers, so that it needs none of their runtimes.
  add_library(adrsvc_stall_binding MODULE ${CMAKE_CURRENT_LIST_DIR}/stall_binding.c)
  target_compile_options(adrsvc_stall_binding PRIVATE -fno-sanitize=all)
  target_link_libraries(adrsvc_stall_binding PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME cli.process
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cli_process.sh $<TARGET_FILE:adrsvc_cli>
            ${PROJECT_SOURCE_DIR}/tests/cli $<TARGET_FILE:adrsvc_stall_binding>)
endif()

# Every golden JSON output matches the schema docs/json.md documents.
if(ADRSVC_BUILD_TOOLS)
  # The distribution's python3 has python3-jsonschema (install-deps); another
  # python3 earlier on PATH may lack it.
  find_program(ADRSVC_SCHEMA_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT ADRSVC_SCHEMA_PYTHON)
    find_package(Python3 COMPONENTS Interpreter)
    set(ADRSVC_SCHEMA_PYTHON ${Python3_EXECUTABLE})
  endif()
  if(ADRSVC_SCHEMA_PYTHON)
    add_test(NAME cli.json_schema
      COMMAND ${ADRSVC_SCHEMA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/cli_json_schema.py
              ${PROJECT_SOURCE_DIR}/docs/json.md ${PROJECT_SOURCE_DIR}/tests/cli)
  endif()
endif()
