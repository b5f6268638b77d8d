# Installation in the GNUInstallDirs places: the product library and the
# public headers, the host platform, the services emulator and the programs,
# a pkg-config file for each library and the CMake package adrsvc.
#
# libadrsvc leaves the platform's functions undefined: a program links the
# library and the platform library it runs on (adrsvc::host, adrsvc-host.pc
# on this machine; the switch's own platform there).
include(CMakePackageConfigHelpers)

set(ADRSVC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/adrsvc)
set(ADRSVC_GENERATED ${PROJECT_BINARY_DIR}/generated)

# The version of project(), for programs that check it when they compile.
configure_file(${CMAKE_CURRENT_LIST_DIR}/adrsvc_version.h.in
               ${ADRSVC_GENERATED}/include/adrsvc_version.h @ONLY)
target_include_directories(adrsvc PUBLIC
  $<BUILD_INTERFACE:${ADRSVC_GENERATED}/include>)

# A library of the package: installed, exported as adrsvc::EXPORT_NAME, and
# described by LIB.pc, which requires the REQUIRES modules.
function(adrsvc_install_library target export_name requires description)
  get_target_property(lib ${target} OUTPUT_NAME)
  if(NOT lib)
    set(lib ${target})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  install(TARGETS ${target} EXPORT adrsvcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(pc_name ${lib})
  set(pc_requires ${requires})
  set(pc_description ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/adrsvc.pc.in ${ADRSVC_GENERATED}/${lib}.pc @ONLY)
  install(FILES ${ADRSVC_GENERATED}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

adrsvc_install_library(adrsvc adrsvc ""
  "${PROJECT_DESCRIPTION}; link a platform library with it (adrsvc-host here)")
install(FILES ${PROJECT_SOURCE_DIR}/include/adrsvc.h
              ${ADRSVC_GENERATED}/include/adrsvc_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET adrsvc_host)
  adrsvc_install_library(adrsvc_host host "adrsvc = ${PROJECT_VERSION}"
    "the host platform of libadrsvc: its message transport and utilities off the switch")
  # Installed, adrsvc::host brings the library along, as adrsvc-host.pc does.
  # Not in the build tree, where tests pair the host platform with the
  # library's test build instead.
  target_link_libraries(adrsvc_host INTERFACE $<INSTALL_INTERFACE:adrsvc::adrsvc>)
  # The host platform's users also receive with kbx_recv themselves, so the
  # platform's declarations are installed with its own header.
  install(FILES ${PROJECT_SOURCE_DIR}/src/bindings/adrsvc_platform.h
                ${PROJECT_SOURCE_DIR}/host/include/adrsvc_host.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

if(TARGET adrsvc_emu)
  adrsvc_install_library(adrsvc_emu emu "adrsvc-host = ${PROJECT_VERSION}"
    "the services emulator of libadrsvc's host platform, in-process")
  install(FILES ${PROJECT_SOURCE_DIR}/host/include/adrsvc_emu.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# Installed programs find the installed libraries next to them.
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(program adrsvc_emud adrsvc_cli)
  if(TARGET ${program})
    # A front end linked with its own copies of the libraries needs no path.
    if(NOT (program STREQUAL "adrsvc_cli" AND ADRSVC_TOOLS_STATIC))
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT adrsvcTargets NAMESPACE adrsvc:: DESTINATION ${ADRSVC_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adrsvcConfig.cmake.in
  ${ADRSVC_GENERATED}/adrsvcConfig.cmake INSTALL_DESTINATION ${ADRSVC_CMAKE_DIR})
write_basic_package_version_file(${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${ADRSVC_GENERATED}/adrsvcConfig.cmake
              ${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
        DESTINATION ${ADRSVC_CMAKE_DIR})
