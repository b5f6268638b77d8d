# adrsvc-exporter on the real kernel (network namespaces) and adrsvc-emud.
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME exporter
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exporter.sh $<TARGET_FILE:adrsvc_exporter>
            $<TARGET_FILE:adrsvc_emud>)
  set_tests_properties(exporter PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()
# Prometheus itself scraping it (Debian's prometheus package).
if(ADRSVC_BUILD_TOOLS)
  add_test(NAME exporter_prometheus
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exporter_prometheus.sh $<TARGET_FILE:adrsvc_exporter>
            $<TARGET_FILE:adrsvc_emud>)
  set_tests_properties(exporter_prometheus PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
