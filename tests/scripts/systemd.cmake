# The daemon's systemd unit: systemd-analyze verify, and the daemon run as
# the unit starts it under the unit's sandbox (root: a mount namespace).
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME systemd_unit
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/systemd_unit.sh
            ${ADRSVC_GENERATED}/systemd/adrsvc-emud.service $<TARGET_FILE:adrsvc_emud>
            $<TARGET_FILE:adrsvc_cli> ${ADRSVC_GENERATED}/man
            ${PROJECT_SOURCE_DIR}/cmake/adrsvc-emud.sysusers)
  set_tests_properties(systemd_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  if(NOT TARGET adrsvc_man_pages)
    # verify looks for the manual page the unit names.
    set_tests_properties(systemd_unit PROPERTIES DISABLED ON)
  endif()
endif()
# The exporter's unit likewise, the exporter run as a user of no privilege.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME exporter_unit
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exporter_unit.sh
            ${ADRSVC_GENERATED}/systemd/adrsvc-exporter.service $<TARGET_FILE:adrsvc_exporter>
            $<TARGET_FILE:adrsvc_emud> ${ADRSVC_GENERATED}/man)
  set_tests_properties(exporter_unit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  if(NOT TARGET adrsvc_man_pages)
    set_tests_properties(exporter_unit PROPERTIES DISABLED ON)
  endif()
endif()
