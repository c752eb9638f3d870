# What `cmake --install` puts where, and the packages CPack makes.
include(GNUInstallDirs)

# The zymbo linked statically whole where there is one (CMakeLists.txt);
# the .deb swaps in the one linked to the shared C library (below).
if(TARGET zymbo_static)
  install(TARGETS zymbo_static RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS zymbo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The changelog goes out compressed as Debian wants it (gzip -9n: no name,
# no time stamp, so the same bytes every build), where gzip is there;
# uncompressed otherwise. The manual page likewise, but made at install
# time, when the prefix it names is known (cmake/man_page.cmake).
set(ZYMBO_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${ZYMBO_CHANGELOG} ZYMBO_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZYMBO_CHANGELOG_TOP MATCHES "^zymbo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the top entry is not version ${PROJECT_VERSION}")
endif()
find_program(ZYMBO_GZIP gzip)
mark_as_advanced(ZYMBO_GZIP)
if(ZYMBO_GZIP)
  set(ZYMBO_PACKED ${PROJECT_BINARY_DIR}/packed)
  add_custom_command(
    OUTPUT ${ZYMBO_PACKED}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZYMBO_PACKED}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZYMBO_CHANGELOG} ${ZYMBO_PACKED}
    COMMAND ${ZYMBO_GZIP} -9nf ${ZYMBO_PACKED}/changelog
    DEPENDS ${ZYMBO_CHANGELOG}
    VERBATIM)
  add_custom_target(zymbo_packed_docs ALL DEPENDS ${ZYMBO_PACKED}/changelog.gz)
  set(ZYMBO_CHANGELOG ${ZYMBO_PACKED}/changelog.gz)
endif()
install(CODE "
  set(ZYMBO_MAN_SOURCE \"${PROJECT_SOURCE_DIR}/docs/zymbo.1\")
  set(ZYMBO_MAN_WORK \"${PROJECT_BINARY_DIR}/man\")
  set(ZYMBO_MAN_GZIP \"${ZYMBO_GZIP}\")
  set(ZYMBO_MAN_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(ZYMBO_MAN_DIR \"${CMAKE_INSTALL_MANDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/man_page.cmake\")")

# share/doc/zymbo: the README and, under docs/ as in the source tree so that
# their links hold, the guide and the other pages (the plot with them); the
# example listings the manual's first example reads, the changelog and the
# licence in Debian's machine-readable form.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/safety.md
              ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/performance.md
              ${PROJECT_SOURCE_DIR}/docs/building.md ${PROJECT_SOURCE_DIR}/docs/bench-plot.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${ZYMBO_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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

# Run by CPack once it has staged each package's files: the DEB package
# gets the zymbo linked to the shared C library in place of the static one
# (cmake/deb_binary.cmake), the TGZ package a manual page that names its
# files under the prefix it is unpacked into (cmake/archive_man_page.cmake).
set(CPACK_ZYMBO_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_ZYMBO_STRIP ${CMAKE_STRIP})
set(CPACK_ZYMBO_MAN_SOURCE ${PROJECT_SOURCE_DIR}/docs/zymbo.1)
set(CPACK_ZYMBO_MAN_DIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_ZYMBO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_ZYMBO_GZIP ${ZYMBO_GZIP})
set(CPACK_ZYMBO_CMAKE_DIR ${PROJECT_SOURCE_DIR}/cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/archive_man_page.cmake)
if(TARGET zymbo_static)
  set(CPACK_ZYMBO_SHARED_BINARY ${PROJECT_BINARY_DIR}/zymbo${CMAKE_EXECUTABLE_SUFFIX})
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_binary.cmake)
endif()
# And after each package: SHA256SUMS beside them (cmake/checksums.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/checksums.cmake)

include(CPack)
