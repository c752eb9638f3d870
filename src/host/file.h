// The file-system calls the PD update and the access test need, on host
// paths. Calls return 0 or an errno (descriptors: >= 0, or -errno).
#pragma once

#include <cstdint>
#include <string>

namespace zymbo {

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  unsigned mode = 0;  // permission bits
  uint64_t dev = 0, ino = 0, nlink = 0;
};

int stat_path(const std::string& path, FileInfo* info);  // follows links
int fstat_fd(int fd, FileInfo* info);

// 0 when the user may write (mode 2) or read (mode 4) the path and it has
// such a permission bit at all, as a DOS read-only file is read-only for
// everyone; else kAccessDenied or an errno.
int access_code(const std::string& path, int mode);

int open_read(const std::string& path);
// Creates a new file for reading and writing; never follows a link at the name and
// fails if anything is there.
int create_new(const std::string& path, unsigned mode);
int open_rewrite(const std::string& path);  // truncating, existing file
int close_fd(int fd);
int sync_fd(int fd);
int chmod_fd(int fd, unsigned mode);
int sync_dir(const std::string& dir);
int remove_file(const std::string& path);  // ENOENT counts as done
int rename_file(const std::string& from, const std::string& to);
// The path with every link resolved; empty on failure.
std::string real_path(const std::string& path);
// Where a file written at `path` lands: links at the name are followed,
// dangling ones too, so a new file is made where the link points. An
// absolute path; empty when its directory does not exist.
std::string write_target(const std::string& path);
std::string dir_of(const std::string& path);  // "." when there is none

// Takes an exclusive lock on a directory or a regular file, waiting for it;
// the lock lasts until the process ends. Returns 0 or an errno.
int lock_path(const std::string& path);

// Copies every byte of `from`, read from its start, to `to`. Returns 0, or
// the errno of a failed read (as -errno) or write (as errno).
int copy_fd(int from, int to);

// Permission bits a new file gets (0666 less the umask).
unsigned new_file_mode();

}  // namespace zymbo
