# Debian packages, built by `cpack` in the build folder (or the `package`
# target), one install component each:
#   libvorn0_<version>_<arch>.deb     runtime  libvorn.so.0 and its real file
#   libvorn-dev_<version>_<arch>.deb  dev      headers, libvorn.a, the libvorn.so link, vorn.pc
#   updater_<version>_<arch>.deb      updater  the program and its manual page
# `cmake --install build --component runtime` (or dev, updater) installs the
# same set. The packages are reproducible: their dates are the last commit's
# (SOURCE_DATE_EPOCH, see the top-level CMakeLists.txt).

set(VORN_PACKAGE_MAINTAINER "Quenda OS team <quenda-os@vorn.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

# Every package documents its copyright and its changes in
# /usr/share/doc/<package>. The program names the same years in its notice
# line (updater -h).
set(VORN_COPYRIGHT_YEAR ${VORN_BUILD_YEAR})
string(TIMESTAMP VORN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
foreach(component_package updater:updater runtime:libvorn0 dev:libvorn-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 VORN_PACKAGE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/${VORN_PACKAGE}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${VORN_PACKAGE}/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/${VORN_PACKAGE}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORN_PACKAGE} COMPONENT ${component})
endforeach()

# The runtime package's control files: the symbols file (libvorn0.symbols,
# checked against the library by dpkg-gensymbols at every package build) and
# the ldconfig trigger.
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvorn0.symbols ${CMAKE_BINARY_DIR}/packaging/libvorn0/symbols COPYONLY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/libvorn0.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libvorn0 COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater runtime dev)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "Vorn Labs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies are read from the binaries (dpkg-shlibdeps): libc,
# libstdc++, json-c and ICU under their Debian names and versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of libvorn0: any later 0.x release serves a program built
# against this one (the symbols file says more precisely from which release
# each function is there).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Read by cpack itself: the packages' dates, and the symbols check.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/check_symbols.cmake)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
    "installs a new Quenda release on a storage appliance
The appliance's web interface runs updater from an unpacked update, as root.
It checks that the update may be installed, rewrites the boot images with a
backup and rolls them back on failure, and stages the new root archive for
the next boot. Its exit status is the result; see updater(8).")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvorn0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/libvorn0/symbols
                                               ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Quenda appliance support library
The appliance's C support library: the error record and log lines,
key-value configuration files, string lists, process execution, hardware and
volume queries, the boot-partition lock and the service configuration store.
This package holds the shared library libvorn.so.0.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvorn0 (= ${PROJECT_VERSION}), libjson-c-dev, libicu-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Quenda appliance support library - development files
The appliance's C support library: the error record and log lines,
key-value configuration files, string lists, process execution, hardware and
volume queries, the boot-partition lock and the service configuration store.
This package holds the C headers under /usr/include/vorn, the static library,
the link to the shared one and the pkg-config file vorn.pc.")

include(CPack)

# The packages of the plain build are the ones shipped; the sanitized build
# is not packaged. debian_packages_build makes them (and checks the symbols
# file) for the lint and the install test; the reproducibility test builds
# its own twice, and the ABI test compares the built library with its
# description.
if(NOT VORN_SANITIZE)
  set(package_test ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh)
  add_test(NAME debian_packages_build COMMAND bash ${package_test} build ${CMAKE_BINARY_DIR})
  add_test(NAME debian_packages_lint COMMAND bash ${package_test} lint ${CMAKE_BINARY_DIR})
  add_test(NAME debian_packages COMMAND bash ${package_test} install ${CMAKE_BINARY_DIR})
  add_test(NAME debian_packages_reproducible COMMAND bash ${package_test} reproducible ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_packages_build PROPERTIES FIXTURES_SETUP vorn_packages TIMEOUT 600)
  set_tests_properties(debian_packages_lint debian_packages PROPERTIES FIXTURES_REQUIRED vorn_packages TIMEOUT 600)
  set_tests_properties(debian_packages_reproducible PROPERTIES TIMEOUT 1800)
  add_test(NAME library_abi COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/abi.sh check ${CMAKE_BINARY_DIR})
endif()
