// What the POSIX host files share: the retrying calls, and the calls only
// some systems have (file-linux.cc), each with a fallback every POSIX
// system can run, chosen when the build is configured.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "host/file.h"

namespace zymbo {

// The held-directory calls hand kHereDir to the kernel as it is.
static_assert(kHereDir == AT_FDCWD, "kHereDir must be the kernel's current directory");

// 0, or the errno of a call that failed for another reason than an
// interrupt, which is retried.
template <class Call>
int retried(Call call) {
  while (call() != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The same for a call that returns a count or a descriptor: its result, or
// -errno.
template <class Call>
auto retried_value(Call call) -> decltype(call()) {
  for (;;) {
    auto got = call();
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

inline int open_at_retrying(int dir_fd, const char* path, int flags, unsigned mode = 0) {
  return retried_value([&] { return ::openat(dir_fd, path, flags | O_CLOEXEC, mode); });
}

inline int open_retrying(const char* path, int flags, unsigned mode = 0) {
  return open_at_retrying(AT_FDCWD, path, flags, mode);
}

void fill_info(const struct stat& st, FileInfo* info);

// A directory opened relative to `dir_fd` for walking through it, never
// through a link: for searching alone where the system can (O_PATH), else
// for reading. The descriptor, or -errno.
int open_dir_at(int dir_fd, const char* name);

// True for a descriptor that holds a directory for searching alone
// (open_dir_at's O_PATH): it cannot be read, locked or synced.
bool search_only(int fd);

// open_regular_read where a file cannot be looked at without opening it:
// by its name first, then opened and checked to be what was looked at.
int open_regular_read_looked(const std::string& path);

// Drops the access list a file just made inherited from its directory:
// 0, or the errno; 0 where the system has no such lists.
int drop_inherited_acl(int fd);

// `fd`, just made at `name` in `dir_fd`, without an inherited access list;
// or -errno, with the file gone again (`name` null: it has none).
int made_bare(int fd, int dir_fd, const char* name);

// file_origin by the file's file system (statvfs's f_fsid), which every
// POSIX system has.
int file_system_origin(int fd, FileOrigin* origin);

// A rename that fails with EEXIST when anything is at `to`; EINVAL where
// the system or the file system cannot rename so.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace zymbo
