// The file-system calls the PD update and the access test need, on host
// paths. Errors are errno values: calls return 0 or an errno, descriptors
// >= 0 or -errno. Turning them into the DOS codes of the messages is the
// caller's business.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/path.h"  // its callers mostly need these too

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
  bool is_link = false;                     // only from stat_at
  bool is_fifo = false, is_socket = false;  // else a device, when neither file nor directory
  unsigned mode = 0;                        // permission bits, set-uid, set-gid and sticky included
  uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
  uint32_t uid = 0, gid = 0;
};

int fstat_fd(int fd, FileInfo* info);
inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}
// True when the file's permission bits let its group or others write it.
// On Windows, for a regular file: when its access list lets anyone but its
// owner, SYSTEM and the administrators write it (the bits 0022 stand for
// that there, and uid is 0 for a file of this user or the administrators).
bool others_may_write(const FileInfo& info);
// True when someone but this user (and root) may add, remove or rename
// entries of the directory: its owner, or its group or others by its bits.
inline bool others_may_write_dir(const FileInfo& dir, uint32_t me) {
  return (dir.uid != me && dir.uid != 0) || others_may_write(dir);
}
// Creates a new file for reading and writing; never follows a link at the
// name and fails (EEXIST) if anything is there.
int create_new(const std::string& path, unsigned mode);
// An existing file for writing from its start, not truncated.
int open_overwrite(const std::string& path);
// Opens what is at `path` to lock it: never a link, never blocking on a FIFO,
// for writing where allowed, else for reading. Fails with EISDIR on a
// directory.
int open_lock_file(const std::string& path);
// Opens the regular file at `path` for reading, never through a link at its
// name, and opens nothing else: a device's open has effects of its own (a
// watchdog starts, a tape rewinds), and a FIFO's may wake another program.
// -kNotRegular where something else is there.
constexpr int kNotRegular = 10002;
// Windows: its device names (\\.\NAME) are not refused here yet.
int open_regular_read(const std::string& path);
// A directory, opened to lock it; fails where this user may not read it.
int open_dir(const std::string& path);
int close_fd(int fd);
int dup_fd(int fd);
int sync_fd(int fd);
int chmod_fd(int fd, unsigned mode);
int truncate_fd(int fd, uint64_t size);
// Reserves disk space for `size` bytes from the start without changing the
// file's length; where the file system cannot (wine), checks instead that
// the disk has the space free. ENOSPC when it lacks it, EOPNOTSUPP where
// neither can be done.
int reserve_fd(int fd, uint64_t size);
// Gives back space reserved past the end of the file's `size` bytes (a
// reservation that failed halfway keeps what it got). 0 or the errno.
int release_reserve(int fd, uint64_t size);
// 0 when the directory's entries are on disk, or the directory cannot be
// synced at all (nothing to be done about it); EACCES where this user may
// not open it (a drop-box: sync_file_system through a file in it reaches
// it); else the errno of a failed open or flush.
int sync_dir(const std::string& dir);
// The same for a directory held open (open_dir).
int sync_dir_fd(int dir_fd);
// The same for any held directory (a walk's may be held for searching
// alone), through `held`, a file open in it, where it cannot be opened.
int sync_held_dir(int dir_fd, int held);
int remove_file(const std::string& path);  // ENOENT counts as done
// A second name for a file; EEXIST when anything is at `to`, never
// replacing it.
int link_new(const std::string& from, const std::string& to);

// Gives the file at `fd` the owner and group of `old`, as far as this user
// may; sets *kept when both are kept (or were already ours). 0 when they
// are, else the errno of the change refused (EPERM, or EINVAL for an id
// the user namespace does not map), the group given alone where it can be.
int copy_owner(int fd, const FileInfo& old, bool* kept);

// An exclusive lock on the open file, if no one else holds it: 0, or
// EWOULDBLOCK when another holds it, or the errno. The lock lasts while the
// file is open in this process.
int try_lock_fd(int fd);

// Copies every byte of `from`, read from its start, to `to` at its current
// position. Returns 0, or the errno of a failed read (as -errno) or write
// (as errno).
int copy_fd(int from, int to);

// Through held descriptors: a directory held open (open_dir, or a walk's:
// host/walk.h) names its entries, so a name another user changes meanwhile
// cannot redirect a call. kHereDir stands for the current directory.
constexpr int kHereDir = -100;
// The entry `name` of `dir_fd` itself, a link not followed.
int stat_at(int dir_fd, const std::string& name, FileInfo* info);
// True when the held directory is the current one.
bool is_here(int dir_fd);
// True when `dir` is the current directory, by whatever name.
bool is_current_dir(const std::string& dir);
// True when `path` in the current directory is, without a link, the file
// open at `fd`.
bool name_is_file(const std::string& path, int fd);
// 0 when this user may write or read the held directory (kHereDir: the
// current one) and its bits allow it at all; else EACCES or the errno.
int dir_access_error(int dir_fd, AccessMode mode);
// The held directory opened for reading, to lock, list or sync it; the
// descriptor or -errno (EACCES in a drop-box).
int open_dir_read_at(int dir_fd);
// The entry `name` of the held directory opened to lock it, as
// open_lock_file: -kNotThatFile when it is no longer the file `expect`.
constexpr int kNotThatFile = 10001;
int open_lock_at(int dir_fd, const std::string& name, const FileInfo& expect);
// The entries of a held directory, "." and ".." left out.
int list_dir_at(int dir_fd, std::vector<std::string>* names);
// Removes the entry `name` of the held directory; ENOENT counts as done.
int remove_at(int dir_fd, const std::string& name);
// The full path of a held directory, where the system can tell; else "".
std::string dir_fd_path(int dir_fd);
// The current directory's full path; "" where it cannot be had.
std::string current_dir_path();
// True where the system keeps users from linking files they may not write
// (Linux's fs.protected_hardlinks is 1); false where it does not or that
// cannot be read.
bool hard_links_protected();
// True where the file a rename moved can be told at its new name by its
// identity (POSIX); false on Windows, where a replacement (ReplaceFileW)
// may keep the replaced file's identity and a run's held descriptors do
// not tell it alike.
bool moved_file_can_be_told();
// True when the entry `name` in `dir_fd` is, without a link, the file open
// at `fd`.
bool entry_is_file(int dir_fd, const std::string& name, int fd);
// Renames `from` in `from_dir` to `to` in `to_dir`; without `replace` it
// fails with EEXIST when anything is at `to`, and where the file system
// cannot rename so, a new link is made instead: `from` then stays, and the
// caller removes it where it is still the file (another user may have put
// one of their own at that name meanwhile).
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool replace);
// As create_new, in the held directory.
int create_new_at(int dir_fd, const std::string& name, unsigned mode);
// A new file without a name in the held directory (owner-only), named later
// by link_unnamed_at; EOPNOTSUPP where the file system cannot.
int create_unnamed_at(int dir_fd);
int link_unnamed_at(int fd, int dir_fd, const std::string& name);
// The entries of a directory, "." and ".." left out.
int list_dir(const std::string& dir, std::vector<std::string>* names);
// The locked file (open_lock_file at `path`) opened again, for reading, or
// for writing from its start; the descriptor, or -errno.
int open_held_read(int lock_fd, const std::string& path);
int open_held_write(int lock_fd, const std::string& path);
// True for a file on a file system of the kernel's own (proc, sysfs and
// such): it holds no data, and writing it has effects.
bool on_pseudo_file_system(int fd);
// Copies the extended attributes (ACLs included) of the locked file to the
// file at `to`, where the file systems have them. Attributes this user may
// not set are left out, except ACLs: failing those is an error.
int copy_held_attributes(int lock_fd, const std::string& path, int to);
// Removes `path` if it still is the file open at `fd`; 0, or the errno.
// Safe inside a signal handler: it allocates nothing.
int remove_if_file(const char* path, int fd);
// Flushes the whole file system that holds the open file: for a directory
// entry whose directory cannot be opened to sync it (a drop-box).
int sync_file_system(int fd);
// A directory's entries to disk: through the directory, or, where this user
// may not open it (a drop-box), by a sync of its whole file system through
// `held`, a file open in it. 0 or the errno.
inline int sync_dir_through(const std::string& dir, int held) {
  int err = sync_dir(dir);
  return err == EACCES ? sync_file_system(held) : err;
}

// Who the open file is beyond its inode number, told so that it survives
// the disk coming back under another device number and mount point, and
// so that no user can give it to a file of theirs (inode numbers can be
// farmed on another file system: tmpfs counts them up per mount). Where the
// system tells it (Linux's statx), the file's birth time, which its file
// system keeps and no call sets; else the id of its file system (statvfs's
// f_fsid: ext4's comes from its UUID); on Windows its volume's serial
// number. `kind` says which. 0 or the errno.
struct FileOrigin {
  uint64_t kind = 0, a = 0, b = 0;
  bool operator==(const FileOrigin&) const = default;
};
constexpr uint64_t kBornAt = 1, kOnFileSystem = 2, kOnVolume = 3;
int file_origin(int fd, FileOrigin* origin);

// A mark on the open file itself (an extended attribute), seen through
// every link to it: the in-place rewrite keeps its record there
// (pd/journal.h). set_mark and read_mark give EOPNOTSUPP where the file
// system keeps no marks; read_mark gives ENODATA where there is none, and
// reads the mark at its own length. set_mark gives E2BIG, ENOSPC or ERANGE
// for a mark too big for the file system.
int set_mark(int fd, const std::string& value);
int read_mark(int fd, std::string* value);
int clear_mark(int fd);  // none there counts as done
// The user this run acts as (0 for root, and on Windows).
uint32_t user_id();

// Permission bits a new file gets (0666 less the umask).
unsigned new_file_mode();
int process_id();
// `n` random bytes from the system's source: 0 or the errno.
int random_bytes(void* p, size_t n);

}  // namespace zymbo
