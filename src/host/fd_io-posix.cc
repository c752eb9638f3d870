#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/fd_io.h"
#include "host/posix.h"

namespace zymbo {

namespace {

ReadLimit g_limit;

}  // namespace

void limit_reads(const ReadLimit& limit) {
  g_limit = limit;
}

long read_fd(int fd, char* p, size_t n) {
  const bool limited = fd == g_limit.fd;
  if (limited && n > g_limit.left) n = static_cast<size_t>(g_limit.left);
  if (n == 0) return 0;
  for (;;) {
    ssize_t got = retried_value([&] { return ::read(fd, p, n); });
    if (got >= 0) {
      if (limited) g_limit.left -= static_cast<uint64_t>(got);
      return static_cast<long>(got);
    }
    if (got != -EAGAIN && got != -EWOULDBLOCK) return static_cast<long>(got);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return -errno;
  }
}

long read_at(int fd, char* p, size_t n, uint64_t offset) {
  return static_cast<long>(
      retried_value([&] { return ::pread(fd, p, n, static_cast<off_t>(offset)); }));
}

int write_at(int fd, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = retried_value([&] { return ::pwrite(fd, p, n, static_cast<off_t>(offset)); });
    if (w < 0) return static_cast<int>(-w);
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = retried_value([&] { return ::write(fd, p, n); });
    if (w < 0) {
      if (w != -EAGAIN && w != -EWOULDBLOCK) return static_cast<int>(-w);
      // Standard output may be a non-blocking pipe or terminal shared with
      // another program: wait until it takes more.
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

namespace {

int scratch_in(const std::string& dir, std::string* left_behind) {
  int fd = -1;
#if ZYMBO_HAVE_O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/zymboXXXXXX";
  fd = ::mkstemp(name.data());
  if (fd < 0) return -errno;
  if (::unlink(name.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    *left_behind = name;
    return -err;
  }
  return fd;
}

}  // namespace

int open_scratch_file(std::string* left_behind, bool here) {
  if (here) return scratch_in(".", left_behind);
  // TMPDIR where the user set it: a shared host's /tmp may be small, or
  // another user's to watch.
  const char* dir = ::getenv("TMPDIR");
  int fd = scratch_in(dir && *dir ? dir : P_tmpdir, left_behind);
  if (fd >= 0 || !left_behind->empty()) return fd;
  return scratch_in(".", left_behind);
}

}  // namespace zymbo
