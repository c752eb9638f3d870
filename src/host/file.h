// The file-system calls the PD update and the access test need, on host
// paths. Errors are errno values: calls return 0 or an errno, descriptors
// >= 0 or -errno. Turning them into the DOS codes of the messages is the
// caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zymbo {

// What the access test asks of a path, numbered as the file error report
// numbers its operations.
enum AccessMode : int {
  kExists = 0,
  kMayExamine = 1,  // has a text in the report; nothing tests for it
  kMayWrite = 2,
  kMayRead = 4,
};

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_link = false;  // only from lstat_path
  unsigned mode = 0;     // permission bits, set-uid, set-gid and sticky included
  uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
  uint32_t uid = 0, gid = 0;
};

int stat_path(const std::string& path, FileInfo* info);   // follows links
int lstat_path(const std::string& path, FileInfo* info);  // a link itself
int fstat_fd(int fd, FileInfo* info);
inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}
// True when `dir` is the current directory, by whatever name.
inline bool is_current_dir(const std::string& dir) {
  FileInfo here, info;
  return stat_path(".", &here) == 0 && stat_path(dir, &info) == 0 && same_file(here, info);
}
// True when `path` names, without a link, the file open at `fd`.
bool name_is_file(const std::string& path, int fd);

// 0 when the user may write or read the path and it has such a permission
// bit at all, as a DOS read-only file is read-only for everyone; else EACCES
// or the errno of the lookup. kExists only looks the path up.
int access_error(const std::string& path, AccessMode mode);

int open_read(const std::string& path);
// Creates a new file for reading and writing; never follows a link at the
// name and fails (EEXIST) if anything is there.
int create_new(const std::string& path, unsigned mode);
// An existing file for writing from its start, not truncated.
int open_overwrite(const std::string& path);
// Opens what is at `path` to lock it: never a link, never blocking on a FIFO,
// for writing where allowed, else for reading. Fails with EISDIR on a
// directory.
int open_lock_file(const std::string& path);
// A directory, opened to lock it; fails where this user may not read it.
int open_dir(const std::string& path);
int close_fd(int fd);
int dup_fd(int fd);
int sync_fd(int fd);
int chmod_fd(int fd, unsigned mode);
int truncate_fd(int fd, uint64_t size);
// Reserves disk space for `size` bytes from the start without changing the
// file's length. EOPNOTSUPP where the file system cannot.
int reserve_fd(int fd, uint64_t size);
// 0 when the directory's entries are on disk, or the directory cannot be
// opened or synced at all (nothing to be done about it); else the errno of
// a failed flush.
int sync_dir(const std::string& dir);
int remove_file(const std::string& path);  // ENOENT counts as done
int rename_file(const std::string& from, const std::string& to);
// A rename that fails with EEXIST when anything is at `to`. Where the file
// system cannot rename so, a new link is made instead; `from` may then stay
// (its removal failed), and the caller sees to it.
int rename_new(const std::string& from, const std::string& to);

// Gives the file at `fd` the owner and group of `old`, as far as this user
// may; sets *kept when both are kept (or were already ours).
int copy_owner(int fd, const FileInfo& old, bool* kept);
// Copies the extended attributes (ACLs included) of the file at `from` to
// the file at `fd`, where the file systems have them. Attributes this user
// may not set are left out, except ACLs: failing those is an error.
int copy_attributes(const std::string& from, int fd);

// The path with every link resolved; empty on failure.
std::string real_path(const std::string& path);
// Where a file written at `path` lands: links at the name are followed,
// dangling ones too, so a new file is made where the link points. An
// absolute path; empty when its directory does not exist.
std::string write_target(const std::string& path);
std::string dir_of(const std::string& path);  // "." when there is none
std::string base_of(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);  // "" dir: name alone

// An exclusive lock on the open file, if no one else holds it: 0, or
// EWOULDBLOCK when another holds it, or the errno. The lock lasts while the
// file is open in this process.
int try_lock_fd(int fd);

// Copies every byte of `from`, read from its start, to `to` at its current
// position. Returns 0, or the errno of a failed read (as -errno) or write
// (as errno).
int copy_fd(int from, int to);

// Permission bits a new file gets (0666 less the umask).
unsigned new_file_mode();
int process_id();

// A clock for waits, in milliseconds from an arbitrary start; and a pause.
uint64_t monotonic_ms();
void sleep_ms(unsigned ms);

}  // namespace zymbo
