#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/dos_path.h"
#include "host/file.h"

namespace zymbo {

namespace {
void fill_info(const struct stat& st, FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->mode = st.st_mode & 07777;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->nlink = st.st_nlink;
}
}  // namespace

int stat_path(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  fill_info(st, info);
  return 0;
}

int fstat_fd(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fill_info(st, info);
  return 0;
}

int access_code(const std::string& path, int mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? kAccessDenied : errno;
  unsigned bits = mode == 2 ? 0222 : 0444;
  if ((st.st_mode & bits) == 0) return kAccessDenied;
  if (::access(path.c_str(), mode == 2 ? W_OK : R_OK) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return kAccessDenied;
    return errno;
  }
  return 0;
}

int open_read(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  // A directory opens for reading on POSIX; as a text file it cannot.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -EISDIR;
  }
  return fd;
}

int create_new(const std::string& path, unsigned mode) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int open_rewrite(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int close_fd(int fd) {
  // After EINTR the descriptor is gone on Linux; a retry could close another.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int sync_fd(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int chmod_fd(int fd, unsigned mode) {
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is still done.
  if (err == EINVAL || err == ENOTSUP) err = 0;
  return err;
}

int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

int rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string real_path(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return {};
  std::string s(p);
  free(p);
  return s;
}

std::string write_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {  // as many as the kernel follows
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n <= 0) break;
    to.resize(static_cast<size_t>(n));
    p = to[0] == '/' ? to : dir_of(p) + "/" + to;
  }
  std::string dir = real_path(dir_of(p));
  if (dir.empty()) return {};
  size_t slash = p.rfind('/');
  return (dir == "/" ? "" : dir) + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int lock_path(const std::string& path) {
  // Non-blocking open: a FIFO put at the name must not stall the run here.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    ::close(fd);
    return EINVAL;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return err;
    }
  }
  return 0;  // the descriptor stays open: the lock lasts until exit
}

int copy_fd(int from, int to) {
  static char buf[256 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    at += n;
  }
}

unsigned new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace zymbo

#include <signal.h>

#include "host/host.h"

namespace zymbo {

void init_host() {
  // A closed pipe must show as a write error, not end the run unheard.
  ::signal(SIGPIPE, SIG_IGN);
  // A standard stream started closed stays unusable: /dev/null opened the
  // wrong way round takes its number, so no file the run opens gets it
  // (a listing must never be mistaken for standard output).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (got >= 0 && got != fd) ::close(got);
    }
  }
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace zymbo
