# Installation in the GNUInstallDirs places: the product library and the
# public headers, the host platform, the services emulator and the programs,
# a pkg-config file for each library, the CMake package adrsvc, the examples,
# the manual pages, the shell completion scripts and the daemon's systemd
# unit. Each file belongs to one
# component, which the Debian packages follow (package.cmake): runtime (the
# shared libraries), dev (what building against them needs) and tools.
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

# The .pc files find the prefix from their own place, so that an install
# moved elsewhere (cmake --install --prefix, a relocated tree) still works.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})  # an absolute libdir does not move
else()
  file(RELATIVE_PATH _up /p/${_pc_dir} /p)
  string(REGEX REPLACE "/$" "" _up ${_up})
  set(pc_prefix "\${pcfiledir}/${_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER ${dir} _name)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(pc_${_name} ${CMAKE_INSTALL_${dir}})
  else()
    set(pc_${_name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# A library of the package: installed, exported as adrsvc::EXPORT_NAME, and
# described by LIB.pc with the link flags LIBS (after -L) and the modules
# REQUIRES and REQUIRES_PRIVATE.
function(adrsvc_install_library target export_name libs requires requires_private description)
  get_target_property(lib ${target} OUTPUT_NAME)
  if(NOT lib)
    set(lib ${target})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  install(TARGETS ${target} EXPORT adrsvcTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  set(pc_name ${lib})
  set(pc_libs ${libs})
  set(pc_requires ${requires})
  set(pc_requires_private ${requires_private})
  set(pc_description ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/adrsvc.pc.in ${ADRSVC_GENERATED}/${lib}.pc @ONLY)
  install(FILES ${ADRSVC_GENERATED}/${lib}.pc DESTINATION ${_pc_dir} COMPONENT dev)
endfunction()

# libadrsvc asks the kernel through libmnl, linked into the shared library:
# only the shared library ships and the public header does not include
# libmnl's, so its .pc names no libmnl (which would need libmnl-dev).
adrsvc_install_library(adrsvc adrsvc -ladrsvc "" ""
  "${PROJECT_DESCRIPTION}; link a platform library with it (adrsvc-host here)")
# The platform's declarations go with the library's: callers with their own
# receive loop use them (kbx_recv, kbx_drop), and so does a platform library.
install(FILES ${PROJECT_SOURCE_DIR}/include/adrsvc.h
              ${PROJECT_SOURCE_DIR}/include/adrsvc_platform.h
              ${ADRSVC_GENERATED}/include/adrsvc_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The platform after libadrsvc, which leaves the platform's functions
# undefined: with --as-needed a linker keeps only libraries that define
# something asked for by what came before them. adrsvc.pc is required
# privately only for its version and flags: as a plain requirement,
# pkg-config would put its -ladrsvc last.
adrsvc_install_library(adrsvc_host host_library "-ladrsvc -ladrsvc-host" ""
  "adrsvc = ${PROJECT_VERSION}"
  "the host platform of libadrsvc: its message transport and utilities off the switch")
# adrsvc::host: libadrsvc, then the host platform library (adrsvc::host_library).
set_target_properties(adrsvc_host_link PROPERTIES EXPORT_NAME host)
install(TARGETS adrsvc_host_link EXPORT adrsvcTargets COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/host/include/adrsvc_host.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# It finds the host platform it needs next to itself, wherever installed.
set_target_properties(adrsvc_emu PROPERTIES INSTALL_RPATH "$ORIGIN")
adrsvc_install_library(adrsvc_emu emu -ladrsvc-emu "adrsvc-host = ${PROJECT_VERSION}" ""
  "the services emulator of libadrsvc's host platform, in-process")
install(FILES ${PROJECT_SOURCE_DIR}/host/include/adrsvc_emu.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# Installed programs find the installed libraries next to them.
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(_programs adrsvc_emud)
if(ADRSVC_BUILD_TOOLS)
  list(APPEND _programs adrsvc_cli)
  list(APPEND _programs adrsvc_exporter)
endif()
foreach(program ${_programs})
  # A front end linked with its own copies of the libraries needs no path.
  if(NOT (program STREQUAL "adrsvc_cli" AND ADRSVC_TOOLS_STATIC))
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()

install(EXPORT adrsvcTargets NAMESPACE adrsvc:: DESTINATION ${ADRSVC_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adrsvcConfig.cmake.in
  ${ADRSVC_GENERATED}/adrsvcConfig.cmake INSTALL_DESTINATION ${ADRSVC_CMAKE_DIR})
write_basic_package_version_file(${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${ADRSVC_GENERATED}/adrsvcConfig.cmake
              ${ADRSVC_GENERATED}/adrsvcConfigVersion.cmake
        DESTINATION ${ADRSVC_CMAKE_DIR} COMPONENT dev)

# The examples, to build against the installed package.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/brief.c
              ${PROJECT_SOURCE_DIR}/examples/addresses.cc
              ${PROJECT_SOURCE_DIR}/examples/vrrp_watch.h ${PROJECT_SOURCE_DIR}/examples/vrrp_daemon.cc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)

# The manual pages, from their scdoc sources, compressed as man expects them
# in a distribution's package.
find_program(ADRSVC_SCDOC scdoc)
set(_man_pages)
if(ADRSVC_BUILD_TOOLS AND ADRSVC_SCDOC)
  foreach(page adrsvc.1 adrsvc-emud.8 adrsvc-exporter.8)
    set(_source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(_page ${ADRSVC_GENERATED}/man/${page}.gz)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ADRSVC_GENERATED}/man
      COMMAND sh -c "exec \"$0\" < \"$1\" > \"$2\"" ${ADRSVC_SCDOC} ${_source}
              ${ADRSVC_GENERATED}/man/${page}
      COMMAND gzip -9nf ${ADRSVC_GENERATED}/man/${page}
      DEPENDS ${_source} COMMENT "Writing the manual page ${page}" VERBATIM)
    string(REGEX REPLACE ".*\\." "" _section ${page})
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT tools)
    list(APPEND _man_pages ${_page})
  endforeach()
  add_custom_target(adrsvc_man_pages ALL DEPENDS ${_man_pages})
elseif(ADRSVC_BUILD_TOOLS)
  message(STATUS "Manual pages: not built, scdoc not found (scripts/install-deps.sh installs it)")
endif()

# The completion scripts of bash, zsh and fish, written by the front end
# from its command table, where each shell looks for them (Debian's places
# for zsh and fish).
if(ADRSVC_BUILD_TOOLS)
  set(_completions)
  foreach(entry bash:adrsvc:bash-completion/completions zsh:_adrsvc:zsh/vendor-completions
                fish:adrsvc.fish:fish/vendor_completions.d)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 shell)
    list(GET entry 1 name)
    list(GET entry 2 place)
    set(_script ${ADRSVC_GENERATED}/completion/${shell}/${name})
    string(TOUPPER ${shell} _upper)
    set(ADRSVC_${_upper}_COMPLETION ${_script})
    add_custom_command(OUTPUT ${_script}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ADRSVC_GENERATED}/completion/${shell}
      COMMAND sh -c "exec \"$0\" completion $1 > \"$2\"" $<TARGET_FILE:adrsvc_cli> ${shell} ${_script}
      DEPENDS adrsvc_cli COMMENT "Writing the ${shell} completion script" VERBATIM)
    install(FILES ${_script} DESTINATION ${CMAKE_INSTALL_DATADIR}/${place} COMPONENT tools)
    list(APPEND _completions ${_script})
  endforeach()
  add_custom_target(adrsvc_completion ALL DEPENDS ${_completions})
endif()

# The daemon's systemd unit, naming the daemon where it is installed.
set(ADRSVC_EMUD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/adrsvc-emud)
configure_file(${CMAKE_CURRENT_LIST_DIR}/adrsvc-emud.service.in
               ${ADRSVC_GENERATED}/systemd/adrsvc-emud.service @ONLY)
install(FILES ${ADRSVC_GENERATED}/systemd/adrsvc-emud.service
        DESTINATION lib/systemd/system COMPONENT tools)
# The system user it runs as.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/adrsvc-emud.sysusers DESTINATION lib/sysusers.d
        RENAME adrsvc-emud.conf COMPONENT tools)
# The exporter's unit likewise.
if(ADRSVC_BUILD_TOOLS)
  set(ADRSVC_EXPORTER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/adrsvc-exporter)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/adrsvc-exporter.service.in
                 ${ADRSVC_GENERATED}/systemd/adrsvc-exporter.service @ONLY)
  install(FILES ${ADRSVC_GENERATED}/systemd/adrsvc-exporter.service
          DESTINATION lib/systemd/system COMPONENT tools)
endif()
