# The hardening distributions build with, so that a build from this tree is
# the one a package would be: position-independent code, the stack
# protector, fortified C library calls, and full RELRO with immediate
# binding. Flags given in CXXFLAGS (dpkg-buildflags' among them) still
# apply; a _FORTIFY_SOURCE level named there is kept. Not in the sanitizer
# and fuzz builds, whose runtimes want their own checks.
option(ZYMBO_HARDEN "Build with the stack protector, fortified calls, PIE and full RELRO" ON)
if(ZYMBO_HARDEN AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND
   NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  # Position-independent executables: Debian's and Ubuntu's compilers make
  # them by default; elsewhere ask for them (zymbo_static links -static-pie,
  # which -pie would undo).
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#ifndef __PIE__\n#error not PIE\n#endif\nint main() {}"
                            ZYMBO_PIE_BY_DEFAULT)
  if(NOT ZYMBO_PIE_BY_DEFAULT)
    add_compile_options("$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-fPIE>")
    add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,zymbo_static>>>:-pie>")
  endif()
  add_compile_options(-fstack-protector-strong)
  # glibc fortifies only optimised code, and warns at -O0.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
