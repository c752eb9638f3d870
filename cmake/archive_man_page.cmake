# Run by CPack for each package, after it has staged the files. The TGZ
# package is unpacked under a prefix of the user's choosing, so its manual
# page names its files under PREFIX, and says what that is; the staged page
# was made for the staging directory.
if(CPACK_GENERATOR STREQUAL "TGZ")
  include("${CPACK_ZYMBO_CMAKE_DIR}/man_page.cmake")
  set(dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZYMBO_MAN_DIR}/man1")
  file(REMOVE "${dir}/zymbo.1" "${dir}/zymbo.1.gz")
  zymbo_man_page("${CPACK_ZYMBO_MAN_SOURCE}" "${dir}/zymbo.1"
                 "\\fIPREFIX\\fP/${CPACK_ZYMBO_DOCDIR}" "${CPACK_ZYMBO_GZIP}"
                 "PREFIX is the directory the archive was unpacked into.")
endif()
