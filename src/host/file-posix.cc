#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "host/file.h"
#include "host/host.h"
#include "host/wait.h"

namespace zymbo {

namespace {

void fill_info(const struct stat& st, FileInfo* info) {
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_regular = S_ISREG(st.st_mode);
  info->is_link = S_ISLNK(st.st_mode);
  info->mode = st.st_mode & 07777;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->nlink = st.st_nlink;
  info->size = static_cast<uint64_t>(st.st_size);
  info->uid = st.st_uid;
  info->gid = st.st_gid;
}

// The held-directory calls hand kHereDir to the kernel as it is.
static_assert(kHereDir == AT_FDCWD, "kHereDir must be the kernel's current directory");

int open_at_retrying(int dir_fd, const char* path, int flags, unsigned mode = 0) {
  int fd;
  do fd = ::openat(dir_fd, path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int open_retrying(const char* path, int flags, unsigned mode = 0) {
  return open_at_retrying(AT_FDCWD, path, flags, mode);
}

// 0, or the errno of a call that failed for another reason than an
// interrupt, which is retried.
template <class Call>
int retried(Call call) {
  while (call() != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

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

// A file just made inherits its directory's default access list, whose
// entries come into force once its group bits open the mask: a directory's
// owner could so grant themselves what the PD file never granted. Made
// files start from their bits alone. 0 or the errno.
int drop_inherited_acl(int fd) {
  if (::fremovexattr(fd, "system.posix_acl_access") == 0) return 0;
  return errno == ENODATA || no_attributes_here(errno) || errno == EOPNOTSUPP ? 0 : errno;
}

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

}  // namespace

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

int stat_path(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  fill_info(st, info);
  return 0;
}

int lstat_path(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  fill_info(st, info);
  return 0;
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

bool name_is_file(const std::string& path, int fd) {
  FileInfo at, open;
  return lstat_path(path, &at) == 0 && fstat_fd(fd, &open) == 0 && !at.is_link &&
         same_file(at, open);
}

int access_error(const std::string& path, AccessMode mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (mode == kExists) return 0;
  unsigned bits = mode == kMayWrite ? 0222 : 0444;
  if ((st.st_mode & bits) == 0) return EACCES;
  if (::access(path.c_str(), mode == kMayWrite ? W_OK : R_OK) != 0) return errno;
  return 0;
}

int open_read(const std::string& path) {
  return not_a_dir(open_retrying(path.c_str(), O_RDONLY));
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
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int chmod_fd(int fd, unsigned mode) {
  return retried([&] { return ::fchmod(fd, mode); });
}

int truncate_fd(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int reserve_fd(int fd, uint64_t size) {
  if (size == 0) return 0;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }
  return 0;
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
  if (err != EPERM && err != EINVAL) return err;
  // A user may still keep the group, where it is one of theirs.
  *kept = false;
  if (now.gid != old.gid) {
    err = retried([&] { return ::fchown(fd, static_cast<uid_t>(-1), old.gid); });
    if (err != EPERM && err != EINVAL) return err;
  }
  return 0;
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
    p = to[0] == '/' ? to : join_path(dir_of(p), to);
  }
  std::string dir = real_path(dir_of(p));
  if (dir.empty()) return {};
  return join_path(dir, base_of(p));
}

bool links_may_be_followed(const std::string& path) {
  // Walked part by part, each link's target put in front of the rest, as
  // the kernel does; `done` never holds a link.
  std::vector<std::string> rest;  // the parts still to walk, last first
  auto push_parts = [&rest](const std::string& p) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= p.size();) {
      size_t slash = p.find('/', at);
      if (slash == std::string::npos) slash = p.size();
      if (slash > at) parts.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  std::string done = !path.empty() && path[0] == '/' ? "/" : real_path(".");
  if (done.empty()) return true;  // nothing to walk: the lookups fail then
  push_parts(path);
  for (int hops = 0; !rest.empty();) {
    const std::string part = rest.back();
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done = dir_of(done);
      continue;
    }
    const std::string next = join_path(done, part);
    struct stat link, dir;
    if (::lstat(next.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      done = next;
      continue;
    }
    if (++hops > 40 || ::stat(done.c_str(), &dir) != 0) return true;  // the open fails then
    if ((dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) && link.st_uid != ::geteuid() &&
        link.st_uid != dir.st_uid) {
      return false;
    }
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), to.data(), to.size());
    if (n <= 0) return true;
    to.resize(static_cast<size_t>(n));
    if (to[0] == '/') done = "/";
    push_parts(to);
  }
  return true;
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
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  return 0;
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
  int err = retried(
      [&] { return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE); });
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a new link is exclusive too. Once it
  // is made, so is the rename; `from` left behind is the caller's to see.
  err = retried([&] { return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0); });
  if (err) return err;
  (void)retried([&] { return ::unlinkat(from_dir, from.c_str(), 0); });
  return 0;
}

int create_new_at(int dir_fd, const std::string& name, unsigned mode) {
  return made_bare(
      open_at_retrying(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode), dir_fd,
      name.c_str());
}

int create_unnamed_at(int dir_fd) {
  int fd = open_at_retrying(dir_fd, ".", O_RDWR | O_TMPFILE, 0600);
  if (fd >= 0) return made_bare(fd, dir_fd, nullptr);
  // Older kernels and some file systems: the caller names the file at once.
  return fd == -EISDIR || fd == -EINVAL || fd == -ENOENT ? -EOPNOTSUPP : fd;
}

int link_unnamed_at(int fd, int dir_fd, const std::string& name) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return retried([&] { return ::linkat(AT_FDCWD, self, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW); });
}

int list_dir(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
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

int open_held_read(int lock_fd, const std::string&) {
  return dup_fd(lock_fd);
}

int open_held_write(int lock_fd, const std::string&) {
  int flags = ::fcntl(lock_fd, F_GETFL);
  if (flags < 0) return -errno;
  if ((flags & O_ACCMODE) != O_RDWR) return -EACCES;
  return dup_fd(lock_fd);
}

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

int copy_held_attributes(int lock_fd, const std::string&, int to) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", lock_fd);
  return copy_attributes(self, to);
}

int remove_if_file(const char* path, int fd) {
  // A name that cannot be looked up may still be the file: an error, never
  // taken for another file's.
  struct stat at, open;
  if (::lstat(path, &at) != 0) return errno == ENOENT ? 0 : errno;
  if (::fstat(fd, &open) != 0) return errno;
  if (S_ISLNK(at.st_mode) || at.st_dev != open.st_dev || at.st_ino != open.st_ino) return 0;
  while (::unlink(path) != 0) {
    if (errno == ENOENT) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {
constexpr char kMarkName[] = "user.zymbo.journal";
}  // namespace

int set_mark(int fd, const std::string& value) {
  int err = retried([&] { return ::fsetxattr(fd, kMarkName, value.data(), value.size(), 0); });
  return no_attributes_here(err) || err == EPERM ? EOPNOTSUPP : err;
}

int read_mark(int fd, std::string* value) {
  char buf[4096];
  ssize_t n;
  do n = ::fgetxattr(fd, kMarkName, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) return no_attributes_here(errno) ? ENODATA : errno;
  value->assign(buf, static_cast<size_t>(n));
  return 0;
}

int clear_mark(int fd) {
  int err = retried([&] { return ::fremovexattr(fd, kMarkName); });
  return err == ENODATA || no_attributes_here(err) ? 0 : err;
}

int sync_file_system(int fd) {
  return retried([&] { return ::syncfs(fd); });
}

uint32_t user_id() {
  return ::geteuid();
}

unsigned new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

int process_id() {
  return static_cast<int>(::getpid());
}

uint64_t monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void sleep_ms(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace zymbo
