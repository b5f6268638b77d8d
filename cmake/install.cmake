# Installation in the GNUInstallDirs places: the product library and the
# public headers, the host platform library and programs, a pkg-config file
# for each library and the CMake package adrsvc (adrsvc::adrsvc and
# adrsvc::host).
#
# libadrsvc leaves the platform's functions undefined: a program links the
# library and the platform library it runs on (adrsvc::host, -ladrsvc-host on
# this machine; the switch's own platform there).
include(CMakePackageConfigHelpers)

set(ADRSVC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/adrsvc)
set(ADRSVC_GENERATED ${PROJECT_BINARY_DIR}/generated)

# The version of project(), for programs that check it when they compile.
configure_file(${CMAKE_CURRENT_LIST_DIR}/adrsvc_version.h.in
               ${ADRSVC_GENERATED}/include/adrsvc_version.h @ONLY)
target_include_directories(adrsvc PUBLIC
  $<BUILD_INTERFACE:${ADRSVC_GENERATED}/include>)

# Installed programs find the installed libraries next to them.
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(ADRSVC_INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")

install(TARGETS adrsvc EXPORT adrsvcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/adrsvc.h
              ${ADRSVC_GENERATED}/include/adrsvc_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ADRSVC_PKGCONFIG adrsvc)
if(TARGET adrsvc_host)
  set_target_properties(adrsvc_host PROPERTIES EXPORT_NAME host)
  # Installed, adrsvc::host brings the library along, as adrsvc-host.pc does.
  # Not in the build tree, where tests pair the host platform with the
  # library's test build instead.
  target_link_libraries(adrsvc_host INTERFACE $<INSTALL_INTERFACE:adrsvc::adrsvc>)
  install(TARGETS adrsvc_host EXPORT adrsvcTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The host platform's users also receive with kbx_recv themselves, so the
  # platform declarations are installed with its headers.
  install(FILES ${PROJECT_SOURCE_DIR}/src/bindings/adrsvc_platform.h
                ${PROJECT_SOURCE_DIR}/host/include/adrsvc_host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/host/include/adrsvc_emu.h)
    install(FILES ${PROJECT_SOURCE_DIR}/host/include/adrsvc_emu.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
  list(APPEND ADRSVC_PKGCONFIG adrsvc-host)
endif()

foreach(program adrsvc_emud adrsvc_cli)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${ADRSVC_INSTALL_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

foreach(pc ${ADRSVC_PKGCONFIG})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${ADRSVC_GENERATED}/${pc}.pc @ONLY)
  install(FILES ${ADRSVC_GENERATED}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(EXPORT adrsvcTargets NAMESPACE adrsvc:: DESTINATION ${ADRSVC_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adrsvcConfig.cmake.in
  ${ADRSVC_GENERATED}/adrsvcConfig.cmake INSTALL_DESTINATION ${ADRSVC_CMAKE_DIR})
write_basic_package_version_file(${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${ADRSVC_GENERATED}/adrsvcConfig.cmake
              ${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
        DESTINATION ${ADRSVC_CMAKE_DIR})
