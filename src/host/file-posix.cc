#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "host/file.h"
#include "host/host.h"
#include "host/posix.h"

namespace zymbo {

void fill_info(const struct stat& st, FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->is_link = S_ISLNK(st.st_mode);
  info->is_fifo = S_ISFIFO(st.st_mode);
  info->is_socket = S_ISSOCK(st.st_mode);
  info->mode = st.st_mode & 07777;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->nlink = st.st_nlink;
  info->size = static_cast<uint64_t>(st.st_size);
  info->uid = st.st_uid;
  info->gid = st.st_gid;
}

namespace {

// `fd`, or -EISDIR (closing it) for a directory: one opens for reading on
// POSIX, but as a text file it cannot be read.
int not_a_dir(int fd) {
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -EISDIR;
  }
  return fd;
}

}  // namespace

// `fd`, just made at `name` in `dir_fd`, without an inherited access list;
// or -errno, with the file gone again.
int made_bare(int fd, int dir_fd, const char* name) {
  if (fd < 0) return fd;
  int err = drop_inherited_acl(fd);
  if (err == 0) return fd;
  if (name) (void)::unlinkat(dir_fd, name, 0);
  ::close(fd);
  return -err;
}

void init_host() {
  // A closed pipe must show as a write error, not end the run unheard; and
  // so must a file-size limit (EFBIG).
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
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

bool others_may_write(const FileInfo& info) {
  return (info.mode & 022) != 0;
}

int fstat_fd(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fill_info(st, info);
  return 0;
}

int create_new(const std::string& path, unsigned mode) {
  return create_new_at(kHereDir, path, mode);
}

int open_overwrite(const std::string& path) {
  return open_retrying(path.c_str(), O_WRONLY);
}

int open_lock_file(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (fd == -EACCES || fd == -EPERM || fd == -EROFS || fd == -ETXTBSY) {
    fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  }
  return not_a_dir(fd);
}

int open_regular_read_looked(const std::string& path) {
  // Where a file cannot be looked at without opening it: looked at by name
  // first, and the open checked to be that file.
  struct stat seen, st;
  if (::fstatat(AT_FDCWD, path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISREG(seen.st_mode)) return -kNotRegular;
  int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fd;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
      st.st_ino != seen.st_ino) {
    ::close(fd);
    return -kNotRegular;
  }
  return fd;
}

int open_dir(const std::string& path) {
  return open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
}

int close_fd(int fd) {
  // After EINTR the descriptor is gone on Linux; a retry could close another.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int dup_fd(int fd) {
  int got = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return got < 0 ? -errno : got;
}

int sync_fd(int fd) {
  return retried([&] { return ::fsync(fd); });
}

int chmod_fd(int fd, unsigned mode) {
  return retried([&] { return ::fchmod(fd, mode); });
}

int truncate_fd(int fd, uint64_t size) {
  return retried([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}

int sync_dir(const std::string& dir) {
  int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // EACCES: a directory this user may not open (a drop-box), which only a
  // sync of its whole file system reaches.
  if (fd < 0) return -fd;
  int err = sync_dir_fd(fd);
  ::close(fd);
  return err;
}

int sync_dir_fd(int dir_fd) {
  int err = sync_fd(dir_fd);
  // Some file systems cannot sync a directory; the rename is still done.
  if (err == EINVAL || err == ENOTSUP || err == EBADF || err == EROFS) err = 0;
  return err;
}

int sync_held_dir(int dir_fd, int held) {
  if (!search_only(dir_fd)) return sync_dir_fd(dir_fd);
  // Held for searching alone: opened again through it for the sync; where
  // it cannot be (a drop-box), only its file system's sync reaches it.
  int fd = open_dir_read_at(dir_fd);
  if (fd == -EACCES) return sync_file_system(held);
  if (fd < 0) return -fd;
  int err = sync_dir_fd(fd);
  ::close(fd);
  return err;
}

int remove_file(const std::string& path) {
  int err = retried([&] { return ::unlink(path.c_str()); });
  return err == ENOENT ? 0 : err;
}

int link_new(const std::string& from, const std::string& to) {
  return retried([&] { return ::link(from.c_str(), to.c_str()); });
}

int copy_owner(int fd, const FileInfo& old, bool* kept) {
  FileInfo now;
  if (int err = fstat_fd(fd, &now)) return err;
  *kept = true;
  if (now.uid == old.uid && now.gid == old.gid) return 0;
  int err = retried([&] { return ::fchown(fd, old.uid, old.gid); });
  if (err == 0) return 0;
  *kept = false;
  if (err != EPERM && err != EINVAL) return err;
  // A user may still keep the group, where it is one of theirs; the owner
  // is lost all the same (EINVAL: an id the user namespace does not map).
  if (now.gid != old.gid) {
    int group_err = retried([&] { return ::fchown(fd, static_cast<uid_t>(-1), old.gid); });
    if (group_err != EPERM && group_err != EINVAL && group_err != 0) return group_err;
  }
  return err;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

int try_lock_fd(int fd) {
  int err = retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  return err == EAGAIN ? EWOULDBLOCK : err;
}

int copy_fd(int from, int to) {
  static char buf[256 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = retried_value([&] { return ::pread(from, buf, sizeof buf, at); });
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w =
          retried_value([&] { return ::write(to, buf + done, static_cast<size_t>(n - done)); });
      if (w < 0) return static_cast<int>(-w);
      done += w;
    }
    at += n;
  }
}

int stat_at(int dir_fd, const std::string& name, FileInfo* info) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fill_info(st, info);
  return 0;
}

bool is_here(int dir_fd) {
  struct stat here, there;
  return ::fstatat(AT_FDCWD, ".", &here, 0) == 0 && ::fstatat(dir_fd, ".", &there, 0) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

bool is_current_dir(const std::string& dir) {
  struct stat here, there;
  return ::fstatat(AT_FDCWD, ".", &here, 0) == 0 &&
         ::fstatat(AT_FDCWD, dir.c_str(), &there, 0) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

bool name_is_file(const std::string& path, int fd) {
  return entry_is_file(kHereDir, path, fd);
}

int dir_access_error(int dir_fd, AccessMode mode) {
  struct stat st;
  if (::fstatat(dir_fd, ".", &st, 0) != 0) return errno;
  if (mode == kExists) return 0;
  unsigned bits = mode == kMayWrite ? 0222 : 0444;
  if ((st.st_mode & bits) == 0) return EACCES;
  if (::faccessat(dir_fd, ".", mode == kMayWrite ? W_OK : R_OK, 0) != 0) return errno;
  return 0;
}

int open_dir_read_at(int dir_fd) {
  return open_at_retrying(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
}

int open_lock_at(int dir_fd, const std::string& name, const FileInfo& expect) {
  int fd = open_at_retrying(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd == -EACCES || fd == -EPERM || fd == -EROFS || fd == -ETXTBSY) {
    fd = open_at_retrying(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) return fd;
  FileInfo now;
  if (fstat_fd(fd, &now) != 0 || !same_file(now, expect)) {
    ::close(fd);
    return -kNotThatFile;
  }
  return fd;
}

namespace {

// The entries of the open directory `d` but "." and "..", which it closes:
// 0, or the errno of the read.
int read_names(DIR* d, std::vector<std::string>* names) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names->emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  return err;
}

}  // namespace

int list_dir_at(int dir_fd, std::vector<std::string>* names) {
  names->clear();
  int fd = open_dir_read_at(dir_fd);
  if (fd < 0) return -fd;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  return read_names(d, names);
}

int remove_at(int dir_fd, const std::string& name) {
  int err = retried([&] { return ::unlinkat(dir_fd, name.c_str(), 0); });
  return err == ENOENT ? 0 : err;
}

std::string current_dir_path() {
  std::string p(4096, '\0');
  for (int tries = 0; tries < 8; ++tries) {
    if (::getcwd(p.data(), p.size())) {
      p.resize(std::char_traits<char>::length(p.c_str()));
      return p;
    }
    if (errno != ERANGE) return {};
    p.resize(p.size() * 2);
  }
  return {};
}

bool moved_file_can_be_told() {
  return true;
}

bool entry_is_file(int dir_fd, const std::string& name, int fd) {
  struct stat at, open;
  return ::fstatat(dir_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && !S_ISLNK(at.st_mode) && at.st_dev == open.st_dev &&
         at.st_ino == open.st_ino;
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool replace) {
  if (replace)
    return retried([&] { return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()); });
  int err = rename_noreplace(from_dir, from, to_dir, to);
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a new link is exclusive too. Once it
  // is made, so is the rename; `from` stays for the caller, who alone can
  // tell whether what is at that name now is still the file it linked.
  return retried([&] { return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0); });
}

int create_new_at(int dir_fd, const std::string& name, unsigned mode) {
  return made_bare(
      open_at_retrying(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode), dir_fd,
      name.c_str());
}

int list_dir(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  return read_names(d, names);
}

int file_system_origin(int fd, FileOrigin* origin) {
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) != 0) return errno;
  *origin = FileOrigin{kOnFileSystem, static_cast<uint64_t>(fs.f_fsid), 0};
  return 0;
}

int open_held_read(int lock_fd, const std::string&) {
  return dup_fd(lock_fd);
}

int open_held_write(int lock_fd, const std::string&) {
  int flags = ::fcntl(lock_fd, F_GETFL);
  if (flags < 0) return -errno;
  if ((flags & O_ACCMODE) != O_RDWR) return -EACCES;
  return dup_fd(lock_fd);
}

int remove_if_file(const char* path, int fd) {
  // A name that cannot be looked up may still be the file: an error, never
  // taken for another file's.
  struct stat at, open;
  if (::fstatat(AT_FDCWD, path, &at, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (::fstat(fd, &open) != 0) return errno;
  if (S_ISLNK(at.st_mode) || at.st_dev != open.st_dev || at.st_ino != open.st_ino) return 0;
  int err = retried([&] { return ::unlink(path); });
  return err == ENOENT ? 0 : err;
}

uint32_t user_id() {
  return ::geteuid();
}

unsigned new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

int random_bytes(void* p, size_t n) {
  int fd = open_retrying("/dev/urandom", O_RDONLY);
  if (fd < 0) return -fd;
  char* at = static_cast<char*>(p);
  int err = 0;
  for (int tries = 0; n > 0 && err == 0 && tries < 100; ++tries) {
    ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno != EINTR) err = errno;
    if (got > 0) at += got, n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return err ? err : n == 0 ? 0 : EIO;
}

int process_id() {
  return static_cast<int>(::getpid());
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace zymbo
