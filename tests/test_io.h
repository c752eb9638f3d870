// File descriptors for the unit tests: the reader and writer work on
// descriptors, so the tests hand them anonymous files and pipes instead of
// paths; and bytes made readable for failure messages.
#ifndef ZYMBO_TESTS_TEST_IO_H_
#define ZYMBO_TESTS_TEST_IO_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/dos_stream.h"
#include "printable.h"

namespace zymbo_test {

// An anonymous file holding `bytes`, positioned at its start.
inline int memfd_with(const std::string& bytes) {
  int fd = memfd_create("zymbo_test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(zymbo::write_all(fd, bytes.data(), bytes.size()), 0);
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

// A test that reads a pipe waits forever when the reader asks for more than
// the test put in: while a PipeDeadline lives, the test is ended after a few
// seconds with a message instead of hanging until the runner's timeout.
struct PipeDeadline {
  static constexpr unsigned kSeconds = 10;
  PipeDeadline() {
    if (depth()++ == 0) {
      ::signal(SIGALRM, expired);
      ::alarm(kSeconds);
    }
  }
  ~PipeDeadline() {
    if (--depth() == 0) ::alarm(0);
  }
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

 private:
  static int& depth() {
    static int d = 0;
    return d;
  }
  static void expired(int) {
    static const char kMessage[] = "\nA read of a test pipe still waits after 10 s: failed.\n";
    ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(1);
  }
};

// A pipe whose write end the test feeds, for reads that arrive in pieces.
struct Pipe {
  PipeDeadline deadline;
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put(const std::string& s) { EXPECT_EQ(zymbo::write_all(w, s.data(), s.size()), 0); }
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
};

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_TEST_IO_H_
