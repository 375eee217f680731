# Run by cpack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS):
# dpkg-gensymbols compares the staged libvorn.so.0 with the symbols file of
# libvorn0 and stops the build on any difference, a function gone or a new
# one, so the file and the library's interface change together.
file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/libvorn.so.0.*")
list(LENGTH libraries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "symbols check: expected one staged libvorn.so.0.*, found ${count}: ${libraries}")
endif()
string(REGEX REPLACE "/usr/lib/.*$" "" root "${libraries}")
execute_process(COMMAND dpkg-gensymbols -plibvorn0 -v${VORN_PACKAGE_VERSION} -P${root} -e${libraries}
                        -I${VORN_SYMBOLS_FILE} -O${CPACK_TEMPORARY_DIRECTORY}/libvorn0.symbols -c4
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "symbols check: libvorn.so.0 does not match ${VORN_SYMBOLS_FILE} (dpkg-gensymbols, above)")
endif()
message(STATUS "symbols check: libvorn.so.0 matches ${VORN_SYMBOLS_FILE}")
