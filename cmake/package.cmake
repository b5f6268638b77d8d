# Debian packages through CPack (cpack -G DEB, or cpack --preset package):
#   libadrsvc1     the shared libraries (libadrsvc, libadrsvc-host, libadrsvc-emu)
#   libadrsvc-dev  headers, .pc files, the CMake package, the examples
#   adrsvc-tools   adrsvc, adrsvc-emud, their manual pages, bash completion
# Versions come from project(VERSION); the libraries' dependencies from
# dpkg-shlibdeps. Meant for a build configured with CMAKE_INSTALL_PREFIX=/usr
# (the package preset), where GNUInstallDirs picks the multiarch libdir.
set(CPACK_PACKAGE_NAME adrsvc)
set(CPACK_PACKAGE_VENDOR "the libadrsvc developers")
set(CPACK_PACKAGE_CONTACT "libadrsvc developers <adrsvc-dev@lists.example.org>"
    CACHE STRING "The packages' maintainer, Name <address>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
list(APPEND CPACK_COMPONENTS_ALL tools)  # adrsvc-emud, and adrsvc with the tools
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tools find the libraries of the runtime package in the build tree when
# dpkg-shlibdeps looks; their dependency on it is the component dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/host ${PROJECT_BINARY_DIR}/host/emu)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages: built for ${CMAKE_INSTALL_PREFIX}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr (cmake --preset package) for /usr")
endif()

set(_packages runtime:libadrsvc${PROJECT_VERSION_MAJOR} dev:libadrsvc-dev tools:adrsvc-tools)
list(APPEND _packages python:python3-adrsvc)  # its settings: the python3-adrsvc block below
foreach(entry ${_packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# Its postinst makes the daemon's system user from its sysusers.d file.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/adrsvc-tools/postinst)
# The runtime package: the dynamic linker's cache is refreshed through
# dpkg's ldconfig trigger alone, so no ldconfig maintainer scripts (which
# cpack adds to a package of libraries it runs dpkg-shlibdeps on; the
# dependencies come from runtime_depends.cmake instead). Its shlibs file
# names the package of each SONAME; its symbols file (kept equal to the
# exports by the debian_symbols test, scripts/update-symbols.sh rewrites it)
# the first release of each symbol.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/runtime_depends.cmake)
set(CPACK_ADRSVC_RUNTIME_LIBRARIES)
foreach(target adrsvc adrsvc_host adrsvc_emu)
  get_target_property(_dir ${target} BINARY_DIR)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  list(APPEND CPACK_ADRSVC_RUNTIME_LIBRARIES ${_dir}/lib${_name}.so.${PROJECT_VERSION})
endforeach()
set(_shlibs)
foreach(lib adrsvc adrsvc-host adrsvc-emu)
  string(APPEND _shlibs "lib${lib} ${PROJECT_VERSION_MAJOR} "
         "libadrsvc${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
endforeach()
file(CONFIGURE OUTPUT ${ADRSVC_GENERATED}/debian/shlibs CONTENT "${_shlibs}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${CMAKE_CURRENT_LIST_DIR}/debian/symbols ${ADRSVC_GENERATED}/debian/shlibs)

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"IP configuration of a network switch's interfaces (shared libraries)
libadrsvc queries the switch's address-configuration, VRRP and
context-resolution services, checks IPv4 and IPv6 addresses and routes,
and resolves interface names and local addresses to interface indexes.
This package holds libadrsvc, its host platform libadrsvc-host (the message
transport and utilities off the switch) and the services emulator
libadrsvc-emu.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"IP configuration of a network switch's interfaces (development files)
The C headers of libadrsvc, its host platform and its services emulator,
their pkg-config files and CMake package (find_package(adrsvc)), and
example programs in C and C++.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"IP configuration of a network switch's interfaces (command-line tools)
adrsvc asks the address-configuration services and checks addresses and
routes through libadrsvc; adrsvc-emud emulates the services over the
host transport; adrsvc-exporter serves the switch's addresses, default
gateways and VRRP mastership as Prometheus metrics. With manual pages,
systemd units and shell completion.")

# Each package's copyright file and changelog, in its own documentation
# directory; only package builds install them.
# Dated by the day of configuring (or SOURCE_DATE_EPOCH), so that a re-run
# of cmake on the same day leaves the packages' inputs unchanged.
string(TIMESTAMP _changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${ADRSVC_GENERATED}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${ADRSVC_GENERATED}/debian/changelog.gz
  COMMAND sh -c "exec gzip -9nc \"$0\" > \"$0.gz\"" ${ADRSVC_GENERATED}/debian/changelog
  DEPENDS ${ADRSVC_GENERATED}/debian/changelog VERBATIM)
add_custom_target(adrsvc_debian_changelog ALL DEPENDS ${ADRSVC_GENERATED}/debian/changelog.gz)
foreach(entry ${_packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${ADRSVC_GENERATED}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# python3-adrsvc: the Python binding (python/), pure Python over the runtime
# package's libraries, which it loads by soname.
if(ADRSVC_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # Its modules are byte-compiled on installation and the results removed
  # before removal, through python3's py3compile and py3clean.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_LIST_DIR}/debian/python3-adrsvc/postinst
      ${CMAKE_CURRENT_LIST_DIR}/debian/python3-adrsvc/prerm)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"IP configuration of a network switch's interfaces (Python 3 binding)
The Python module adrsvc: every call of libadrsvc with type hints,
addresses as ipaddress objects, records as dataclasses and statuses as
exceptions, the host transport's endpoint and the services emulator as
context managers. For test automation with pytest and asyncio.")
endif()

include(CPack)
