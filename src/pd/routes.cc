#include "pd/routes.h"

#include <errno.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "pd/journal.h"
#include "pd/rights.h"
#include "pd/run_files.h"

namespace zymbo {

namespace {

// A file of the run that would not go once the update was made.
void tell_not_removed(const CommitTarget& t, const std::string& path, int err) {
  write_error_text("The update of " + t.name + " was made, but " + path +
                   " could not be removed (" + error_text(err) + ").\n");
}

// A directory that could not be flushed once the update was made.
void tell_maybe_not_on_disk(const CommitTarget& t, int err) {
  write_error_text("The update of " + t.name +
                   " was made, but it may not be on disk: its directory could not be "
                   "flushed (" +
                   error_text(err) + ").\n");
}

// After the rename the update is made; what is left is the durability of
// the target's new directory entry, through `held`, the file now there
// (then the current directory's, which lost tempfile.xxx: sync_here_after).
void sync_after_rename(const CommitTarget& t, int held) {
  int err =
      t.dir_fd == kHereDir ? sync_dir_through(t.dir_path, held) : sync_held_dir(t.dir_fd, held);
  if (err != 0) tell_maybe_not_on_disk(t, err);
}

// The target's entry must still be the file this run checked, locked and
// read (or, for a new one, be missing: the rename will not replace).
void check_target_entry(const CommitTarget& t) {
  if (t.exists && !entry_is_file(t.dir_fd, t.base, t.file_fd)) {
    fail("Error with " + t.name + ", it is not the file this run checked and read; " +
         "nothing was changed.\n");
  }
}

// Puts the file at `from` in `from_dir` in the target's place. 0, or the
// errno of the rename.
int rename_into_place(int from_dir, const std::string& from, const CommitTarget& t) {
  check_target_entry(t);
  return rename_at(from_dir, from, t.dir_fd, t.base, t.exists);
}

// A new target without RENAME_NOREPLACE is made by a new link, and the
// file's old name `name` in `dir` (shown as `path`) stays: it goes now,
// where it is still the file open at `fd`, or the update is told made with
// that name left. Looked up once, through the held directory; a name that
// cannot be looked up is told, never taken for gone.
void drop_old_name(int dir, const std::string& name, const std::string& path, int fd,
                   const CommitTarget& t) {
  if (t.exists) return;
  if (int err = remove_own_entry(dir, name, fd)) tell_not_removed(t, path, err);
}

// A rename (or link) moves whatever is at its name: another user who may
// write the directory can put a file of their own there after the check
// (check_own_entry) and before it. The target must be the run's file, `fd`,
// or the update was not made.
void check_made(const CommitTarget& t, int fd) {
  if (!moved_file_can_be_told()) return;
  if (!entry_is_file(t.dir_fd, t.base, fd)) {
    fail("Error with " + t.name + ", another program put a file of its own in place of this " +
         "run's while it was put there; " + t.name + " is not this run's update, which was not " +
         "made.\n");
  }
}

[[noreturn]] void made_meanwhile(const CommitTarget& t) {
  fail("Error with " + t.name + ", another program made it while this run worked; " +
       "nothing was changed.\n");
}

// The staged copies a cut-short run left beside the target (NAME.PID.tmp,
// NAME.PID-N.tmp) go, where this user made them: the target's lock is held,
// so no other run for it is at work.
void remove_stale_stages(const CommitTarget& t) {
  if (!t.exists) return;
  std::vector<std::string> names;
  if (list_dir_at(t.dir_fd, &names) != 0) return;
  const std::string stem = t.base + ".";
  const std::string mine = own_file_name(t.base, 0, "");
  for (const std::string& name : names) {
    if (name.size() <= stem.size() + 4 || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    std::string_view id(name);
    id = id.substr(stem.size(), id.size() - stem.size() - 4);
    if (!is_run_id(id) || name.rfind(mine, 0) == 0) {
      continue;
    }
    const std::string path = join_path(t.dir_path, name);
    FileInfo info;
    if (stat_at(t.dir_fd, name, &info) != 0 || !info.is_regular || info.uid != user_id()) continue;
    if (remove_at(t.dir_fd, name) == 0) {
      write_error_text("Note: " + path + ", a copy of " + t.name +
                       " left by a run that was cut short, is removed.\n");
    }
  }
}

// Links the file open at `fd` into the target's held directory under a name
// of its own (NAME.PID.tmp, see own_file_name), its full path in *path, and
// registers it for removal: 0, or the errno of the link.
int link_own_name(int fd, const CommitTarget& t, std::string* name, std::string* path) {
  int err = 0;
  for (int n = 0; n < 1000; ++n) {
    // The path is worked out before the name is made, and the name is made
    // and registered with no interrupt between.
    *name = own_file_name(base_of(t.base), n, ".tmp");
    *path = join_path(t.dir_path, *name);
    if (!fits_run_files(*path)) return ENAMETOOLONG;
    hold_interrupts();
    err = link_unnamed_at(fd, t.dir_fd, *name);
    if (err == 0) (void)add_run_file_held(*path, fd);
    release_interrupts();
    if (err != EEXIST) break;
  }
  return err;
}

// The entry `name` (at `path`) this run made must still be the file it wrote.
void check_own_entry(const CommitTarget& t, const std::string& name, const std::string& path,
                     int fd) {
  if (!entry_is_file(t.dir_fd, name, fd)) {
    fail("Error with " + path + ", it is not the file this run wrote; " + t.name +
         " is left as it was.\n");
  }
}

void drop_staged(TempFile& temp, const CommitTarget& t, const std::string& name) {
  const std::string path = join_path(t.dir_path, name);
  if (int err = remove_if_file(path.c_str(), temp.hold)) report_host_error(path, kMayWrite, err);
  forget_run_file(path);
}

// The update is made: a tempfile.xxx that will not go is only a leftover,
// and one that is no longer ours stays.
void remove_temp_file(TempFile& temp, const CommitTarget& t) {
  int err = remove_if_file(kTempName, temp.hold);
  if (err != 0) tell_not_removed(t, kTempName, err);
  forget_run_file(kTempName);
}

// The current directory lost tempfile.xxx: that too goes to disk.
void sync_here_after(const TempFile& temp, const CommitTarget& t) {
  if (int err = sync_dir_through(".", temp.hold)) tell_maybe_not_on_disk(t, err);
}

// Copies tempfile.xxx into the target's directory under a name of its own
// (or none, until just before the rename) and renames the copy into place.
// False, with nothing changed, where the copy could not have the old file's
// group and access list: the caller rewrites in place instead.
bool stage_beside(TempFile& temp, const CommitTarget& t) {
  // Every route reaches here after link_beside, which has removed them
  // where the directory is held.
  if (t.dir_fd == kHereDir) remove_stale_stages(t);
  std::string stage;
  int fd = t.dir_fd == kHereDir ? -EOPNOTSUPP : create_unnamed_at(t.dir_fd);
  const bool unnamed = fd >= 0;
  std::string made;  // each name's path worked out before it is made
  if (fd == -EOPNOTSUPP) {
    for (int n = 0; n < 1000; ++n) {
      stage = own_file_name(t.base, n, ".tmp");
      made = join_path(t.dir_path, base_of(stage));
      if (!fits_run_files(made)) report_host_error(t.name, kMayWrite, ENAMETOOLONG);
      // Made and registered with no interrupt between.
      hold_interrupts();
      fd = create_new_at(t.dir_fd, stage, 0600);
      if (fd >= 0) (void)add_run_file_held(made, fd);
      release_interrupts();
      if (fd != -EEXIST) break;
    }
  }
  // A directory where this user may not make files, which the check of
  // the directory did not tell (an access list, wine): in place instead.
  if (t.exists && (fd == -EACCES || fd == -EPERM)) return false;
  if (fd < 0) report_host_error(t.name, kMayWrite, -fd);
  int hold = dup_fd(fd);
  if (hold < 0) report_host_error(t.name, kMayWrite, -hold);
  if (!unnamed) change_run_file_fd(made, hold);
  if (t.exists && !can_take_old_rights(fd, t)) {
    close_fd(fd);
    if (!unnamed) {
      if (int err = remove_if_file(made.c_str(), hold)) report_host_error(made, kMayWrite, err);
      forget_run_file(made);
    }
    close_fd(hold);
    return false;
  }
  take_rights_before(fd, t, t.name);
  int err = copy_fd(temp.hold, fd);
  if (err < 0) report_file_error(kTempName, kMayRead, kAccessDenied);
  if (err > 0) write_failed(t.name);
  if (sync_fd(fd) != 0) write_failed(t.name);
  if (close_fd(fd) != 0) write_failed(t.name);
  if (unnamed && (err = link_own_name(hold, t, &stage, &made)))
    report_host_error(t.name, kMayWrite, err);
  const std::string& staged = made;
  check_own_entry(t, stage, staged, hold);
  err = rename_into_place(t.dir_fd, stage, t);
  if (err == EEXIST) made_meanwhile(t);
  if (err) report_host_error(t.name, kMayWrite, err);
  drop_old_name(t.dir_fd, stage, staged, hold, t);
  forget_run_file(staged);
  check_made(t, hold);
  take_owner_after(hold, t);
  sync_after_rename(t, hold);
  close_fd(hold);
  return true;
}

// tempfile.xxx for writing its journal trailer: its own descriptor where
// still open, else opened again and checked to be the same file.
int writable_temp(TempFile& temp) {
  if (temp.fd >= 0) return temp.fd;
  int fd = open_overwrite(kTempName);
  if (fd < 0) report_host_error(kTempName, kMayWrite, -fd);
  FileInfo a, b;
  if (fstat_fd(fd, &a) != 0 || fstat_fd(temp.hold, &b) != 0 || !same_file(a, b)) {
    close_fd(fd);
    fail(std::string("Error with ") + kTempName + ", it is not the file this run wrote; " +
         "nothing was changed.\n");
  }
  temp.fd = fd;
  return fd;
}

// Rewrites the target where it is, through its locked descriptor, with
// tempfile.xxx as the journal: see pd/journal.h.
void rewrite_in_place(TempFile& temp, const CommitTarget& t, uint64_t size) {
  RewriteTarget r;
  r.name = t.name;
  r.lock_fd = t.file_fd;
  r.file_path = t.file_path;
  r.old = t.old;
  r.seen = t.seen;
  const int fd = writable_temp(temp);
  temp.fd = -1;  // closed by the rewrite
  rewrite_with_journal(r, fd, temp.hold, size);
}

}  // namespace

int link_beside(int fd, const CommitTarget& t, std::string* name) {
  if (t.dir_fd == kHereDir) return EOPNOTSUPP;
  remove_stale_stages(t);
  std::string path;
  if (int err = link_own_name(fd, t, name, &path)) {
    name->clear();
    return err;
  }
  check_own_entry(t, *name, path, fd);
  return 0;
}

bool commit_by_rename(TempFile& temp, const CommitTarget& t, const std::string& staged, bool here) {
  // Worked out now: once the rename is made, nothing may fail.
  const std::string made = staged.empty() ? std::string(kTempName) : join_path(t.dir_path, staged);
  int temp_left = 0;
  int err = 0;
  if (staged.empty()) {
    // No way to name the file by its descriptor here: by its name.
    if (!name_is_file(kTempName, temp.hold)) {
      fail(std::string("Error with ") + kTempName + ", it is not the file this run wrote; " +
           t.name + " is left as it was.\n");
    }
    err = rename_into_place(kHereDir, kTempName, t);
  } else {
    // Its name here goes first: another run must not find the PD file
    // and its own tempfile.xxx one file.
    temp_left = remove_if_file(kTempName, temp.hold);
    if (temp_left == 0) forget_run_file(kTempName);
    err = rename_into_place(t.dir_fd, staged, t);
  }
  if (err == 0) {
    if (staged.empty()) {
      drop_old_name(kHereDir, kTempName, made, temp.hold, t);
    } else {
      drop_old_name(t.dir_fd, staged, made, temp.hold, t);
    }
    forget_run_file(made);
    check_made(t, temp.hold);
    take_owner_after(temp.hold, t);
    if (temp_left != 0) {
      tell_not_removed(t, kTempName, temp_left);
      forget_run_file(kTempName);
    }
    sync_after_rename(t, temp.hold);
    if (!here) sync_here_after(temp, t);
    return true;
  }
  // Renamed by its name, from another file system: copied there instead.
  if (err == EXDEV && staged.empty()) return commit_by_copy(temp, t);
  if (t.exists && (err == EACCES || err == EPERM)) {
    if (!staged.empty()) drop_staged(temp, t, staged);
    return false;
  }
  if (err == EEXIST) made_meanwhile(t);
  write_failed(t.name);
}

bool commit_by_copy(TempFile& temp, const CommitTarget& t) {
  if (!stage_beside(temp, t)) return false;
  remove_temp_file(temp, t);
  sync_here_after(temp, t);
  return true;
}

void commit_in_place(TempFile& temp, const CommitTarget& t, uint64_t size) {
  rewrite_in_place(temp, t, size);
  tell_set_id_lost(t);
  remove_temp_file(temp, t);
  // The current directory lost tempfile.xxx (and the journal) too.
  sync_here_after(temp, t);
}

}  // namespace zymbo
