# Run by CPack for each package, after it has staged the files: the DEB
# package gets the zymbo linked to the shared C library, stripped, in place
# of the one linked statically whole that `cmake --install` puts there.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZYMBO_BINDIR}/zymbo")
  if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "deb_binary.cmake: no staged zymbo at ${staged}")
  endif()
  file(COPY_FILE "${CPACK_ZYMBO_SHARED_BINARY}" "${staged}")
  execute_process(COMMAND "${CPACK_ZYMBO_STRIP}" "${staged}" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "deb_binary.cmake: strip failed on ${staged}")
  endif()
endif()
