# What `cmake --install` puts where, and the packages CPack makes.
include(GNUInstallDirs)

install(TARGETS zymbo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/zymbo.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packages: `cpack` in a build directory, or `cmake --workflow --preset package`.
set(CPACK_PACKAGE_NAME "zymbo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The ZYMBO developers")
set(CPACK_PACKAGE_CONTACT "ZYMBO developers <zymbo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Turn BBS file lists, DOS dir output and CD-ROM indexes into PD file entries")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ZYMBO reads file listings in four layouts (a BBS files.bbs, a list with\n"
    "one extra field before the description, the output of the DOS dir\n"
    "command, a CD-ROM directory listing) and writes one entry line per file\n"
    "in the PD (pseudo directory) format. It keeps a PD file up to date: new\n"
    "entries are appended, prepended, or placed after the file's leading\n"
    "comments; the file is replaced whole, by an atomic rename, after every\n"
    "step has succeeded. DOS text conventions (CR LF line ends, SUB end of\n"
    "file) are kept byte for byte.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "zymbo")
set(CPACK_PACKAGE_FILE_NAME "zymbo-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)

# Debian package.
set(CPACK_DEBIAN_PACKAGE_NAME "zymbo")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZYMBO developers <zymbo@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Work out the package's library dependencies where the Debian tool for it is there.
find_program(ZYMBO_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(ZYMBO_DPKG_SHLIBDEPS)
if(ZYMBO_DPKG_SHLIBDEPS AND NOT WIN32)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
