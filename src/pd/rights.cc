#include "pd/rights.h"

#include <errno.h>

#include <string>

#include "core/messages.h"
#include "host/file.h"

namespace zymbo {

namespace {

// The permission bits the new file may have before it has the old file's
// owner: set-uid and set-gid wait for the owner (a file another owns must
// not become set-uid to us, as with cp -p).
unsigned mode_before_owner(const CommitTarget& t, const FileInfo& now) {
  if (!t.exists) return new_file_mode();
  unsigned mode = t.old.mode;
  if (now.uid != t.old.uid || now.gid != t.old.gid) mode &= ~06000u;
  return mode;
}

// Whether root can give a file in the target's directory the old owner:
// not in a user namespace that does not map it, nor where the file system
// refuses root. Tried on a file of its own, unnamed, that no one else can
// reach; the new file itself gets the owner only once it can no longer be
// moved. Where no such file can be made, the rename goes ahead, and
// take_owner_after tells an owner it could not keep.
bool owner_can_be_given(const CommitTarget& t) {
  int probe = create_unnamed_at(t.dir_fd);
  if (probe < 0) return true;
  bool kept = false;
  const bool given = copy_owner(probe, t.old, &kept) == 0 && kept;
  return close_fd(probe) == 0 && given;
}

}  // namespace

// Whether the new file at `fd` can have everything the old one has but its
// owner, which it gets after the rename: its group (given now, which lets
// no one rename it) and its extended attributes, access lists included.
bool can_take_old_rights(int fd, const CommitTarget& t) {
  FileInfo now;
  if (fstat_fd(fd, &now) != 0) return false;
  if (now.uid != t.old.uid && (user_id() != 0 || !owner_can_be_given(t))) return false;
  if (now.gid != t.old.gid) {
    FileInfo group_only = t.old;
    group_only.uid = now.uid;
    bool kept = false;
    if (copy_owner(fd, group_only, &kept) != 0 || !kept) return false;
  }
  return copy_held_attributes(t.file_fd, t.file_path, fd) == 0;
}

// Sets up the new file at `fd` as far as it may be before the rename.
void take_rights_before(int fd, const CommitTarget& t, const std::string& fd_name) {
  FileInfo now;
  if (fstat_fd(fd, &now) != 0) write_failed(fd_name);
  if (chmod_fd(fd, mode_before_owner(t, now)) != 0) write_failed(fd_name);
}

// After the rename, on the new file's descriptor: the old owner, and the
// set-id bits that waited for it. The update is made whatever happens here.
void take_owner_after(int fd, const CommitTarget& t) {
  if (!t.exists) return;
  FileInfo now;
  int err = fstat_fd(fd, &now);
  if (err == 0 && (now.uid != t.old.uid || now.gid != t.old.gid)) {
    bool kept = false;
    err = copy_owner(fd, t.old, &kept);
    if (err == 0 && kept && (t.old.mode & 06000) != 0) err = chmod_fd(fd, t.old.mode);
  }
  if (err != 0) {
    write_error_text("The update of " + t.name +
                     " was made, but its owner or rights could not be kept (" + error_text(err) +
                     "); check them.\n");
  }
}

// A rewrite in place keeps the owner and group, but the kernel drops
// set-uid and set-gid on a write by a process not entitled to keep them
// (root of a user namespace that does not map the file's owner, the owner
// too without the right): that is told.
void tell_set_id_lost(const CommitTarget& t) {
  FileInfo now;
  int err = fstat_fd(t.file_fd, &now);
  if (err == 0 && (t.old.mode & ~now.mode & 06000) == 0) return;
  write_error_text("The update of " + t.name +
                   " was made, but its owner or rights could not be kept (" +
                   error_text(err != 0 ? err : EPERM) + "); check them.\n");
}

}  // namespace zymbo
