/*
 * Pins the wording of the error texts, then the bytes that reach standard error. The first two
 * tests compare returned strings, whose lines end in a bare line feed; the last points descriptor
 * 2 at a memory file, writes through it and reads the file back.
 */
#include "core/messages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace zymbo;

TEST(Messages, FileErrorText) {
  // Code 5 picks its wording by operation; 3 and 7 have none, so the number is printed and
  // operation error 1 follows. The codes without a text of their own (1, 4, 13, 28) end in
  // operation error 2.
  struct Case {
    int operation, code;
    const char* want;
  } cases[] = {
      {0, 2, "Error with X.PD, file or directory doesn't exist.\n"},
      {2, 2, "Error with X.PD, file or directory doesn't exist.\n"},
      {4, 2, "Error with X.PD, file or directory doesn't exist.\n"},
      {0, 3, "Error with X.PD, part of path is not a directory.\n"},
      {2, 3, "Error with X.PD, part of path is not a directory.\n"},
      {4, 3, "Error with X.PD, part of path is not a directory.\n"},
      {0, 5, "Error with X.PD, file or directory can't be found.\n"},
      {1, 5, "Error with X.PD, file or directory can't be executed/examined.\n"},
      {2, 5, "Error with X.PD, file or directory can't be written.\n"},
      {4, 5, "Error with X.PD, file or directory can't be read.\n"},
      {3, 5, "Error with X.PD, file or directory can't be [op=3].\nOperation error 1, get help\n"},
      {7, 5, "Error with X.PD, file or directory can't be [op=7].\nOperation error 1, get help\n"},
      {4, 13, "Error with X.PD, [error=13].\nOperation error 2, get help\n"},
      {2, 28, "Error with X.PD, [error=28].\nOperation error 2, get help\n"},
      {2, 1, "Error with X.PD, [error=1].\nOperation error 2, get help\n"},
      {9, 4, "Error with X.PD, [error=4].\nOperation error 2, get help\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_error_text("X.PD", c.operation, c.code), c.want)
        << "op " << c.operation << " code " << c.code;
  }
  // The name is written as given, also when it is empty.
  EXPECT_EQ(file_error_text("", 4, 2), "Error with , file or directory doesn't exist.\n");
  EXPECT_EQ(file_error_text("C:\\BBS\\", 2, 5),
            "Error with C:\\BBS\\, file or directory can't be written.\n");
}

TEST(Messages, OperationErrorText) {
  EXPECT_EQ(operation_error_text(1), "Operation error 1, get help\n");
  EXPECT_EQ(operation_error_text(2), "Operation error 2, get help\n");
  EXPECT_EQ(operation_error_text(12), "Operation error 12, get help\n");
}

// Standard error gets DOS line ends too.
TEST(Messages, ErrorTextIsWrittenWithCrLf) {
  int fd = memfd_create("stderr", 0);
  ASSERT_GE(fd, 0);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  write_error_text(file_error_text("X.PD", 3, 5));
  write_error_text("");
  write_error_text("\n\nend");
  // Descriptor 2 is restored before the remaining checks, since a failing ASSERT leaves the test
  // at once.
  dup2(saved, 2);
  close(saved);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  std::string got(static_cast<size_t>(st.st_size), '\0');
  // The duplicate shares its file position with fd, now at the end, so a plain read would get
  // nothing; pread names offset 0.
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  close(fd);
  // The empty text adds no bytes, and "end" gets no line end of its own.
  EXPECT_EQ(got,
            "Error with X.PD, file or directory can't be [op=3].\r\n"
            "Operation error 1, get help\r\n"
            "\r\n\r\nend");
}
