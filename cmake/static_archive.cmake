# Run by CPack for each package, after it has staged the files: the TGZ
# package gets the zymbo linked statically whole in place of the one linked
# to the shared C library.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_ZYMBO_BINDIR}/zymbo")
  if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "static_archive.cmake: no staged zymbo at ${staged}")
  endif()
  file(COPY_FILE "${CPACK_ZYMBO_STATIC_BINARY}" "${staged}")
  execute_process(COMMAND "${CPACK_ZYMBO_STRIP}" "${staged}" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "static_archive.cmake: strip failed on ${staged}")
  endif()
endif()
