#include <errno.h>
#include <gtest/gtest.h>

#include "core/messages.h"

using namespace zymbo;

// Host errors reach the report through one mapping; an I/O error is never
// taken for a refused permission, though both are 5.
TEST(DosErrorCode, FromErrno) {
  struct Case {
    int err, code;
  } cases[] = {
      {0, 0},
      {ENOENT, kNoSuchFile},
      {ENOTDIR, kPathNotFound},
      {EACCES, kAccessDenied},
      {EPERM, kAccessDenied},
      {EROFS, kAccessDenied},
      {EIO, kGeneralFailure},
      {ENOSPC, ENOSPC},
      {EISDIR, EISDIR},
      {ELOOP, ELOOP},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_error_code(c.err), c.code) << "errno " << c.err;
  EXPECT_EQ(file_error_text("X.PD", kMayRead, dos_error_code(EIO)),
            "Error with X.PD, [error=31].\nOperation error 2, get help\n");
}
