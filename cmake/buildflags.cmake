# ADRSVC_DPKG_BUILDFLAGS: compile and link every program and library with the
# flags Debian's dpkg-buildflags gives a package build, with all its
# hardening (_FORTIFY_SOURCE, -fstack-protector-strong, relro, bindnow, PIE).
# The package builds set it; the flags come after the build type's own, so
# the build type's optimisation level stays.
option(ADRSVC_DPKG_BUILDFLAGS "Compile and link with dpkg-buildflags' flags (hardening)" OFF)
if(ADRSVC_DPKG_BUILDFLAGS)
  find_program(ADRSVC_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # Run from the source tree, so that -ffile-prefix-map maps it to ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${ADRSVC_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${_dpkg_CPPFLAGS} ${_dpkg_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_dpkg_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_dpkg_LDFLAGS}")
  # Executables linked as PIE (-pie), not only compiled position-independent.
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "dpkg-buildflags: ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS} ${_dpkg_LDFLAGS}")
endif()
