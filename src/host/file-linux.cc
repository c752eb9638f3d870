// The calls only some POSIX systems have (Linux's), each with the fallback
// every POSIX system can run: the build's checks (CMakeLists.txt) say which
// is compiled, and ZYMBO_PORTABLE builds the fallbacks alone.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#if ZYMBO_HAVE_XATTR
#include <sys/xattr.h>
#endif
#if ZYMBO_HAVE_STATFS_MAGIC
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include "host/file.h"
#include "host/posix.h"

namespace zymbo {

int open_dir_at(int dir_fd, const char* name) {
#if ZYMBO_HAVE_O_PATH
  return open_at_retrying(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
#else
  // A directory this user may search but not read cannot be walked here.
  return open_at_retrying(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
#endif
}

bool search_only(int fd) {
#if ZYMBO_HAVE_O_PATH
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
#else
  (void)fd;
  return false;
#endif
}

std::string dir_fd_path(int dir_fd) {
#if ZYMBO_HAVE_PROC_FD
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", dir_fd);
  std::string to(4096, '\0');
  ssize_t n = ::readlinkat(AT_FDCWD, self, to.data(), to.size());
  if (n > 0 && static_cast<size_t>(n) < to.size() && to[0] == '/') {
    to.resize(static_cast<size_t>(n));
    return to;
  }
#else
  (void)dir_fd;
#endif
  return {};
}

int open_regular_read(const std::string& path) {
#if ZYMBO_HAVE_O_PATH && ZYMBO_HAVE_PROC_FD
  // Looked at through a descriptor that opens nothing, then opened again
  // through that descriptor: no swap between the look and the open.
  int at = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW);
  if (at < 0) return at;
  struct stat st;
  int fd = ::fstat(at, &st) != 0 ? -errno : S_ISREG(st.st_mode) ? 0 : -kNotRegular;
  if (fd == 0) {
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", at);
    fd = open_retrying(self, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  }
  ::close(at);
  return fd;
#else
  return open_regular_read_looked(path);
#endif
}

bool hard_links_protected() {
#if ZYMBO_HAVE_PROC_FD
  int fd = open_at_retrying(AT_FDCWD, "/proc/sys/fs/protected_hardlinks", O_RDONLY);
  if (fd < 0) return false;
  char c = 0;
  ssize_t n = retried_value([&] { return ::read(fd, &c, 1); });
  ::close(fd);
  return n == 1 && c == '1';
#else
  return false;  // cannot be told: taken as not protected
#endif
}

#if ZYMBO_HAVE_XATTR
namespace {

// The value of one extended attribute, however it grows meanwhile (within
// reason: one that never stops changing is an error).
int read_attribute(const std::string& path, const char* name, std::vector<char>* value) {
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return errno;
    value->resize(static_cast<size_t>(n));
    n = ::getxattr(path.c_str(), name, value->data(), value->size());
    if (n >= 0) {
      value->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

bool no_attributes_here(int err) {
  return err == ENOTSUP || err == ENOSYS;
}

}  // namespace

// A file just made inherits its directory's default access list, whose
// entries come into force once its group bits open the mask: a directory's
// owner could so grant themselves what the PD file never granted. Made
// files start from their bits alone. 0 or the errno.
int drop_inherited_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0) return 0;
  return errno == ENODATA || no_attributes_here(errno) || errno == EOPNOTSUPP ? 0 : errno;
}

namespace {

// Copies the extended attributes (ACLs included) of the file at `from` to
// the file at `fd`. Attributes this user may not set are left out, except
// ACLs: failing those is an error.
int copy_attributes(const std::string& from, int fd) {
  std::vector<char> names;
  for (int tries = 0;; ++tries) {
    if (tries == 100) return ERANGE;
    ssize_t n = ::listxattr(from.c_str(), nullptr, 0);
    if (n < 0) return no_attributes_here(errno) ? 0 : errno;
    if (n == 0) return 0;
    names.resize(static_cast<size_t>(n));
    n = ::listxattr(from.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return errno;
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    std::string_view n(name);
    at += n.size() + 1;
    if (n.empty()) continue;
    int err = read_attribute(from, name, &value);
    if (err == ENODATA) continue;  // gone meanwhile
    if (err == 0)
      err = retried([&] { return ::fsetxattr(fd, name, value.data(), value.size(), 0); });
    if (err == 0) continue;
    // Access control lists must come along: without them the file would
    // grant what it did not. Other attributes go where they can.
    bool acl = n.substr(0, 16) == "system.posix_acl";
    if (acl || !(err == EPERM || err == EACCES || no_attributes_here(err))) return err;
  }
  return 0;
}

}  // namespace

#else
int drop_inherited_acl(int) {
  return 0;  // no access lists to inherit
}
#endif

int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#if ZYMBO_HAVE_RENAMEAT2
  return retried(
      [&] { return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE); });
#else
  (void)from_dir, (void)from, (void)to_dir, (void)to;
  return EINVAL;
#endif
}

#if ZYMBO_HAVE_FALLOCATE
int reserve_fd(int fd, uint64_t size) {
  if (size == 0) return 0;
  int err =
      retried([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
  return err == ENOSYS ? EOPNOTSUPP : err;
}

int release_reserve(int fd, uint64_t size) {
  // tmpfs frees blocks past the end by a hole; ext4 by a cut to the same
  // length (it does not punch past the end).
  int err = retried([&] {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                       static_cast<off_t>(uint64_t{1} << 40));
  });
  if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) return err;
  return truncate_fd(fd, size);
}

#else
// No way to reserve blocks without changing the length: the file system's
// free space is checked instead, as far as it tells. One that reports no
// size at all (ramfs, some FUSE and kernel file systems: no blocks, none
// free) cannot be checked, and is not full.
int reserve_fd(int fd, uint64_t size) {
  if (size == 0) return 0;
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) != 0) return errno == ENOSYS ? EOPNOTSUPP : errno;
  if (fs.f_blocks == 0) return EOPNOTSUPP;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  uint64_t have = static_cast<uint64_t>(st.st_size);
  uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return size > have && size - have > free_bytes ? ENOSPC : 0;
}

int release_reserve(int, uint64_t) {
  return 0;  // nothing was reserved
}
#endif

#if ZYMBO_HAVE_O_TMPFILE
int create_unnamed_at(int dir_fd) {
  int fd = open_at_retrying(dir_fd, ".", O_RDWR | O_TMPFILE, 0600);
  if (fd >= 0) return made_bare(fd, dir_fd, nullptr);
  // Older kernels and some file systems: the caller names the file at once.
  return fd == -EISDIR || fd == -EINVAL || fd == -ENOENT ? -EOPNOTSUPP : fd;
}

#else
int create_unnamed_at(int) {
  return -EOPNOTSUPP;
}
#endif

#if ZYMBO_HAVE_PROC_FD
int link_unnamed_at(int fd, int dir_fd, const std::string& name) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return retried([&] { return ::linkat(AT_FDCWD, self, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW); });
}

#else
int link_unnamed_at(int, int, const std::string&) {
  return EOPNOTSUPP;
}
#endif

#if ZYMBO_HAVE_STATFS_MAGIC
bool on_pseudo_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case 0x6e736673:  // nsfs
    case 0x42494e4d:  // binfmt_misc
    case 0x62656570:  // configfs
      return true;
    default:
      return false;
  }
}

#else
bool on_pseudo_file_system(int) {
  return false;  // no way to tell: such systems keep kernel files elsewhere
}
#endif

#if ZYMBO_HAVE_XATTR && ZYMBO_HAVE_PROC_FD
int copy_held_attributes(int lock_fd, const std::string&, int to) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", lock_fd);
  return copy_attributes(self, to);
}

#else
int copy_held_attributes(int, const std::string&, int) {
  return 0;  // no extended attributes to copy
}
#endif

#if ZYMBO_HAVE_XATTR
namespace {
constexpr char kMarkName[] = "user.zymbo.journal";
}  // namespace

int set_mark(int fd, const std::string& value) {
  int err = retried([&] { return ::fsetxattr(fd, kMarkName, value.data(), value.size(), 0); });
  return no_attributes_here(err) ? EOPNOTSUPP : err;
}

int read_mark(int fd, std::string* value) {
  // Its size first, then the mark at that size; one that keeps growing
  // meanwhile is an error.
  for (int tries = 0; tries < 10; ++tries) {
    ssize_t n = retried_value([&] { return ::fgetxattr(fd, kMarkName, nullptr, 0); });
    if (n < 0) return no_attributes_here(static_cast<int>(-n)) ? EOPNOTSUPP : static_cast<int>(-n);
    value->resize(static_cast<size_t>(n));
    n = retried_value([&] { return ::fgetxattr(fd, kMarkName, value->data(), value->size()); });
    if (n >= 0) {
      value->resize(static_cast<size_t>(n));
      return 0;
    }
    const int err = static_cast<int>(-n);
    if (err != ERANGE) return no_attributes_here(err) ? EOPNOTSUPP : err;
  }
  return ERANGE;
}

int clear_mark(int fd) {
  int err = retried([&] { return ::fremovexattr(fd, kMarkName); });
  return err == ENODATA || no_attributes_here(err) ? 0 : err;
}

#else
int set_mark(int, const std::string&) {
  return EOPNOTSUPP;
}

int read_mark(int, std::string*) {
  return EOPNOTSUPP;
}

int clear_mark(int) {
  return 0;
}
#endif

#if ZYMBO_HAVE_STATX
int file_origin(int fd, FileOrigin* origin) {
  struct statx x;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &x) == 0 && (x.stx_mask & STATX_BTIME) &&
      (x.stx_btime.tv_sec != 0 || x.stx_btime.tv_nsec != 0)) {
    *origin = FileOrigin{kBornAt, static_cast<uint64_t>(x.stx_btime.tv_sec), x.stx_btime.tv_nsec};
    return 0;
  }
  // A file system that keeps no birth time (or a kernel that tells none).
  return file_system_origin(fd, origin);
}

#else
int file_origin(int fd, FileOrigin* origin) {
  return file_system_origin(fd, origin);
}
#endif

#if ZYMBO_HAVE_SYNCFS
int sync_file_system(int fd) {
  return retried([&] { return ::syncfs(fd); });
}

#else
int sync_file_system(int) {
  ::sync();  // every file system: more than needed, never less
  return 0;
}
#endif

}  // namespace zymbo
