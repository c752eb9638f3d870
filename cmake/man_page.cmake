# The manual page names where the guide and the example listings lie, which
# is known only at install time (`cmake --install --prefix` may choose it
# then). docs/zymbo.1 gives the .deb's place, /usr/share/doc/zymbo; this
# puts the install's own place in, in both forms the page uses (a Linux path,
# and the DOS path of the examples), and compresses the result as Debian
# wants it (gzip -9n: no name, no time stamp) where gzip is there.
#
# zymbo_man_page(SOURCE OUT DOCDIR GZIP [NOTE]): writes OUT (OUT.gz with
# GZIP, which removes OUT) from SOURCE with DOCDIR, a path or a roff text,
# for /usr/share/doc/zymbo, and NOTE, when given, as the first paragraph of
# EXAMPLES, where the place is first named.
function(zymbo_man_page source out docdir gzip)
  file(READ "${source}" page)
  string(REPLACE "/" "\\e" dos_docdir "${docdir}")
  string(REPLACE "\\eusr\\eshare\\edoc\\ezymbo" "${dos_docdir}" page "${page}")
  string(REPLACE "/usr/share/doc/zymbo" "${docdir}" page "${page}")
  if(ARGC GREATER 4)
    string(REPLACE ".SH EXAMPLES\n" ".SH EXAMPLES\n${ARGV4}\n.PP\n" page "${page}")
  endif()
  file(WRITE "${out}" "${page}")
  if(gzip)
    execute_process(COMMAND "${gzip}" -9nf "${out}" RESULT_VARIABLE packed)
    if(NOT packed EQUAL 0)
      message(FATAL_ERROR "man_page.cmake: gzip failed on ${out}")
    endif()
  endif()
endfunction()

# Run from `cmake --install` (install(CODE) in install.cmake), with
# ZYMBO_MAN_SOURCE, ZYMBO_MAN_WORK, ZYMBO_MAN_GZIP, ZYMBO_MAN_DOCDIR and
# ZYMBO_MAN_DIR (both relative to the prefix, or absolute) set.
if(DEFINED ZYMBO_MAN_WORK)
  set(docdir "${ZYMBO_MAN_DOCDIR}")
  if(NOT IS_ABSOLUTE "${docdir}")
    set(docdir "${CMAKE_INSTALL_PREFIX}/${docdir}")
  endif()
  set(mandir "${ZYMBO_MAN_DIR}")
  if(NOT IS_ABSOLUTE "${mandir}")
    set(mandir "${CMAKE_INSTALL_PREFIX}/${mandir}")
  endif()
  file(MAKE_DIRECTORY "${ZYMBO_MAN_WORK}")
  zymbo_man_page("${ZYMBO_MAN_SOURCE}" "${ZYMBO_MAN_WORK}/zymbo.1" "${docdir}"
                 "${ZYMBO_MAN_GZIP}")
  set(page "${ZYMBO_MAN_WORK}/zymbo.1")
  if(ZYMBO_MAN_GZIP)
    set(page "${page}.gz")
  endif()
  file(INSTALL DESTINATION "${mandir}/man1" TYPE FILE FILES "${page}")
endif()
