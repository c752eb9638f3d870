// In-memory files for the unit tests: the reader and writer work on file
// descriptors, so the tests hand them anonymous files instead of paths.
#ifndef ZYMBO_TESTS_MEMFD_H_
#define ZYMBO_TESTS_MEMFD_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/dos_stream.h"

namespace zymbo::test {

// An anonymous file holding `bytes`, positioned at its start.
inline int memfd_with(const std::string& bytes) {
  int fd = memfd_create("zymbo_test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// The whole file behind `fd`, whatever its position.
inline std::string contents(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  std::string s(static_cast<size_t>(st.st_size), '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  return s;
}

}  // namespace zymbo::test

#endif  // ZYMBO_TESTS_MEMFD_H_
