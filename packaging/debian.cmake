# Debian packages, built by `cpack` in the build folder (or the `package`
# target): updater_<version>_<arch>.deb, the program and its manual page, and
# libvorn-dev_<version>_<arch>.deb, the library (static and shared), its
# headers and vorn.pc. Each is one install component, so
# `cmake --install build --component updater` (or dev) installs the same set.

set(VORN_PACKAGE_MAINTAINER "Quenda OS team <quenda-os@vorn.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

# Every package documents its copyright and its changes in
# /usr/share/doc/<package>. The program names the same years in its notice
# line (updater -h).
string(TIMESTAMP VORN_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP VORN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
foreach(package updater libvorn-dev)
  set(VORN_PACKAGE ${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${package}/changelog COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/updater/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/updater COMPONENT updater)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/libvorn-dev/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvorn-dev COMPONENT dev)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/libvorn-dev.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libvorn-dev COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater dev)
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
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
    "installs a new Quenda release on a storage appliance
The appliance's web interface runs updater from an unpacked update, as root.
It checks that the update may be installed, rewrites the boot images with a
backup and rolls them back on failure, and stages the new root archive for
the next boot. Its exit status is the result; see updater(8).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libjson-c-dev, libicu-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Quenda appliance support library - development files
The appliance's C-style support library: the error record and log lines,
key-value configuration files, string lists, process execution, hardware and
volume queries, the boot-partition lock and the service configuration store.
Holds the static and the shared library, the headers under /usr/include/vorn
and the pkg-config file vorn.pc.")

include(CPack)

# The packages of the plain build are the ones shipped; the sanitized build
# is not packaged.
if(NOT VORN_SANITIZE)
  add_test(NAME debian_packages COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_packages PROPERTIES TIMEOUT 600)
endif()
