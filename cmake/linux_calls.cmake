# Which of the calls only some POSIX systems have this one has: each found
# is ZYMBO_HAVE_<NAME>=1 for src/host/file-linux.cc, which has a fallback
# for each one missing. With ZYMBO_PORTABLE none is looked for.
include(CheckCXXSourceCompiles)

function(zymbo_linux_call name code)
  if(ZYMBO_PORTABLE)
    return()
  endif()
  check_cxx_source_compiles("${code}" ZYMBO_HAVE_${name})
  if(ZYMBO_HAVE_${name})
    target_compile_definitions(zymbo_lib PRIVATE ZYMBO_HAVE_${name}=1)
  endif()
endfunction()

zymbo_linux_call(O_TMPFILE [[
#include <fcntl.h>
int main() { return O_TMPFILE; }
]])
# Directories held for walking through them, with the right to search alone.
zymbo_linux_call(O_PATH [[
#include <fcntl.h>
int main() { return O_PATH; }
]])
zymbo_linux_call(RENAMEAT2 [[
#include <fcntl.h>
#include <stdio.h>
int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }
]])
zymbo_linux_call(SYNCFS [[
#include <unistd.h>
int main() { return syncfs(0); }
]])
zymbo_linux_call(FALLOCATE [[
#include <fcntl.h>
int main() { return fallocate(0, FALLOC_FL_KEEP_SIZE, 0, 1); }
]])
# A file's birth time, which its file system keeps and no call sets.
zymbo_linux_call(STATX [[
#include <fcntl.h>
#include <sys/stat.h>
int main() { struct statx x; return statx(0, "", AT_EMPTY_PATH, STATX_BTIME, &x); }
]])
zymbo_linux_call(XATTR [[
#include <sys/xattr.h>
int main() { return int(fgetxattr(0, "user.a", nullptr, 0)); }
]])
zymbo_linux_call(STATFS_MAGIC [[
#include <linux/magic.h>
#include <sys/statfs.h>
int main() { struct statfs f; fstatfs(0, &f); return f.f_type == PROC_SUPER_MAGIC; }
]])
# Linux's /proc: open files named by number under /proc/self/fd, and the
# kernel's settings (fs.protected_hardlinks).
zymbo_linux_call(PROC_FD [[
#ifndef __linux__
#error not Linux
#endif
int main() { return 0; }
]])
