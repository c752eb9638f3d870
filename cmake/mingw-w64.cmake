# Cross-build for 64-bit Windows with the mingw-w64 GCC.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZYMBO_MINGW_PREFIX x86_64-w64-mingw32)
# The win32 thread model needs no winpthread DLL; either works when linked statically.
find_program(CMAKE_CXX_COMPILER NAMES ${ZYMBO_MINGW_PREFIX}-g++-win32 ${ZYMBO_MINGW_PREFIX}-g++
             REQUIRED)
# C for a project built beside it that asks for C (GoogleTest does).
find_program(CMAKE_C_COMPILER NAMES ${ZYMBO_MINGW_PREFIX}-gcc-win32 ${ZYMBO_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${ZYMBO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZYMBO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained zymbo.exe: no libstdc++ or libgcc DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows Vista and later: GetFinalPathNameByHandleW, SetFileInformationByHandle.
# The runtime's localtime_r comes with the POSIX thread-safe functions.
# The AVX2 scan path: GCC cannot align a Win64 stack frame to 32 bytes
# (GCC bug 54412), so a 32-byte value it spills there with an aligned move
# would fault; the assembler turns every aligned vector move into an
# unaligned one, which costs nothing on an aligned address.
set(CMAKE_CXX_FLAGS_INIT
    "-D_WIN32_WINNT=0x0600 -D_POSIX_THREAD_SAFE_FUNCTIONS -Wa,-muse-unaligned-vector-move")
