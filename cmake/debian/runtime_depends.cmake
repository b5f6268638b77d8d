# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the runtime
# package's dependencies, as dpkg-shlibdeps finds them for the built
# libraries. cpack's own dpkg-shlibdeps run is off for that package because
# it comes with ldconfig maintainer scripts, and dpkg's ldconfig trigger
# already refreshes the linker cache.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(_work ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/adrsvc-runtime-depends)
  file(REMOVE_RECURSE ${_work})
  # dpkg-shlibdeps wants a debian/control, of no use here.
  file(WRITE ${_work}/debian/control "")
  set(_search)
  foreach(dir IN LISTS CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
    list(APPEND _search -l${dir})
  endforeach()
  # The libraries find one another in the build tree, not in a package.
  execute_process(
    COMMAND dpkg-shlibdeps --ignore-missing-info -O ${_search} ${CPACK_ADRSVC_RUNTIME_LIBRARIES}
    WORKING_DIRECTORY ${_work} OUTPUT_VARIABLE _substvars ERROR_VARIABLE _errors
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0 OR NOT _substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_ADRSVC_RUNTIME_LIBRARIES}: ${_errors}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  file(REMOVE_RECURSE ${_work})
endif()
