#include "pd/commit.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "run/messages.h"

namespace zymbo {

namespace {

// The files this run made, each with a descriptor that tells whether the
// name still is that file: only then is it removed.
struct MadeFile {
  std::string path;
  int fd;
};
std::vector<MadeFile> g_made;

void add_made(const std::string& path, int fd) {
  g_made.push_back({path, fd});
}

// A file about to be made is listed before it is (its descriptor still -1,
// so nothing is removed for it), and its descriptor set once it is made:
// nothing that could run out of memory lies between the two.
void set_made_fd(const std::string& path, int fd) {
  for (MadeFile& m : g_made)
    if (m.path == path) m.fd = fd;
}

void forget_made(const std::string& path) {
  g_made.erase(std::remove_if(g_made.begin(), g_made.end(),
                              [&](const MadeFile& m) { return m.path == path; }),
               g_made.end());
}

[[noreturn]] void write_failed(const std::string& name) {
  report_file_error(name, kMayWrite, kAccessDenied);
}

[[noreturn]] void failed(const std::string& name, AccessMode op, int err) {
  report_file_error(name, op, dos_error_code(err));
}

std::string error_text(int err) {
  return std::strerror(err);
}

// A name of our own for a file beside `beside`: made exclusively, so it can
// never be a file that was there. Returns the descriptor, or -errno.
int create_unique(const std::string& dir, const std::string& stem, const char* suffix,
                  unsigned mode, std::string* path) {
  for (int n = 0;; ++n) {
    std::string name = stem + "." + std::to_string(process_id());
    if (n > 0) name += "-" + std::to_string(n);
    *path = join_path(dir == "." ? "" : dir, name + suffix);
    add_made(*path, -1);
    int fd = create_new(*path, mode);
    if (fd < 0) forget_made(*path);
    if (fd != -EEXIST || n >= 1000) return fd;
  }
}

// After the rename the update is made; what is left is the durability of
// the new directory entries.
void sync_after_rename(const std::string& target_name, const std::string& dir, bool also_here) {
  int err = sync_dir(dir);
  if (err == 0 && also_here) err = sync_dir(".");
  if (err != 0) {
    write_error_text("The update of " + target_name +
                     " was made, but it may not be on disk: its directory could not be "
                     "flushed (" +
                     error_text(err) + ").\n");
  }
}

// The owner, group, extended attributes and permission bits of the old file
// for the new one at `fd`.
void take_old_rights(int fd, const CommitTarget& t, const std::string& target,
                     const std::string& fd_name) {
  unsigned mode = new_file_mode();
  if (t.exists) {
    mode = t.old.mode;
    bool kept = true;
    if (copy_owner(fd, t.old, &kept) != 0) write_failed(fd_name);
    // As cp -p does: a file another owns must not become set-uid to us.
    if (!kept) mode &= ~06000u;
    if (copy_attributes(target, fd) != 0) write_failed(fd_name);
  }
  if (chmod_fd(fd, mode) != 0) write_failed(fd_name);
}

// Closes `fd` (a later write error can show only here) and checks that
// `path` still is the file open at `hold`: whoever may write the directory
// could have put a link or another file there.
void close_and_check(int fd, int hold, const std::string& path, const std::string& target_name) {
  if (close_fd(fd) != 0) write_failed(path == kTempName ? kTempName : target_name);
  if (!name_is_file(path, hold)) {
    fail("Error with " + path + ", it is not the file this run wrote; " + target_name +
         " is left as it was.\n");
  }
}

// Copies tempfile.xxx beside the target (another file system) under a new
// name of its own and renames the copy into place.
void stage_beside(TempFile& temp, const CommitTarget& t, const std::string& target) {
  const std::string dir = dir_of(target);
  std::string stage;
  int fd = create_unique(dir, base_of(target), ".tmp", 0600, &stage);
  if (fd < 0) write_failed(t.name);
  set_made_fd(stage, fd);
  int hold = dup_fd(fd);
  if (hold < 0) {
    (void)remove_file(stage);
    write_failed(t.name);
  }
  set_made_fd(stage, hold);
  int err = copy_fd(temp.hold, fd);
  if (err < 0) report_file_error(kTempName, kMayRead, kAccessDenied);
  if (err > 0) write_failed(t.name);
  take_old_rights(fd, t, target, t.name);
  if (sync_fd(fd) != 0) write_failed(t.name);
  close_and_check(fd, hold, stage, t.name);
  if (rename_file(stage, target) != 0) write_failed(t.name);
  forget_made(stage);
  close_fd(hold);
  sync_after_rename(t.name, dir, false);
}

// The whole new content stays in tempfile.xxx; after a failed in-place
// rewrite it moves to a name of its own in the current directory, which the
// next run's clean-up of tempfile.xxx does not touch.
[[noreturn]] void keep_new_content(const CommitTarget& t, int err) {
  std::string kept = kTempName;  // where it is, if it cannot move
  std::string unsynced;
  for (int n = 0; n < 1000; ++n) {
    std::string name = base_of(t.host_path) + "." + std::to_string(process_id());
    if (n > 0) name += "-" + std::to_string(n);
    name += ".new";
    int e = rename_new(kTempName, name);
    if (e == 0) {
      kept = name;
      // Its new name must reach the disk too: after a crash it could be
      // tempfile.xxx again, which the next run removes as stale.
      if (int se = sync_dir("."))
        unsynced = " Its name may not be on disk (" + error_text(se) + ").";
    }
    if (e != EEXIST) break;
  }
  forget_made(kTempName);  // the one whole copy: never removed
  fail(file_error_text(t.name, kMayWrite, kAccessDenied) + t.name +
       " is incomplete: its complete new content is in " + kept + " in the current directory (" +
       error_text(err) + ")." + unsynced + "\n");
}

// Rewrites the target where it is: for a file with several links, or in a
// directory where no new file may be made.
void rewrite_in_place(TempFile& temp, const CommitTarget& t, const std::string& target,
                      uint64_t size) {
  int fd = open_overwrite(target);
  if (fd < 0) failed(t.name, kMayWrite, -fd);
  if (size > t.old.size) {
    int err = reserve_fd(fd, size);
    if (err == EOPNOTSUPP) {
      write_error_text("Note: the file system of " + t.name +
                       " cannot reserve space ahead; it is rewritten in place all the same.\n");
    } else if (err != 0) {
      close_fd(fd);
      write_failed(t.name);  // nothing written yet
    }
  }
  // From here on the target is being changed: a failure keeps the new content.
  int err = copy_fd(temp.hold, fd);
  if (err != 0) keep_new_content(t, err < 0 ? -err : err);
  if ((err = truncate_fd(fd, size)) || (err = sync_fd(fd))) keep_new_content(t, err);
  if ((err = close_fd(fd))) keep_new_content(t, err);
}

}  // namespace

void wait_for_lock(int fd, const std::string& name) {
  const uint64_t start = monotonic_ms();
  const uint64_t limit = uint64_t{kLockWaitMinutes} * 60 * 1000;
  bool told = false;
  for (unsigned pause = 1;; pause = std::min(pause * 2, 50u)) {
    int err = try_lock_fd(fd);
    if (err == 0) return;
    if (err != EWOULDBLOCK) {
      fail("Error with " + name + ", it can't be locked against other runs (" + error_text(err) +
           "); nothing was changed.\n");
    }
    uint64_t waited = monotonic_ms() - start;
    if (waited >= limit) {
      fail("Error with " + name + ", another run has held it for " +
           std::to_string(kLockWaitMinutes) + " minutes; nothing was changed.\n");
    }
    if (!told && waited >= 1000) {
      write_error_text("Waiting for another run to finish with " + name + "...\n");
      told = true;
    }
    sleep_ms(pause);
  }
}

TempFile open_temp_file() {
  for (;;) {
    add_made(kTempName, -1);
    int fd = create_new(kTempName, new_file_mode());
    const bool made = fd >= 0;
    if (made) {
      set_made_fd(kTempName, fd);
    } else {
      forget_made(kTempName);
    }
    if (!made) {
      if (fd != -EEXIST) failed(kTempName, kMayWrite, -fd);
      // A link or a special file there is no run's lock: it just goes.
      FileInfo info;
      int err = lstat_path(kTempName, &info);
      if (err == ENOENT) continue;
      if (err) failed(kTempName, kMayWrite, err);
      if (info.is_link || (!info.is_regular && !info.is_dir)) {
        if ((err = remove_file(kTempName))) failed(kTempName, kMayWrite, err);
        continue;
      }
      fd = open_lock_file(kTempName);
      if (fd == -ENOENT || fd == -ELOOP) continue;  // changed meanwhile
      if (fd < 0) failed(kTempName, kMayWrite, -fd);
    }
    int hold = dup_fd(fd);
    if (hold < 0) failed(kTempName, kMayWrite, -hold);
    // Ours to remove on a failure from here on, while the name is this file:
    // a run that locks it meanwhile takes it for stale and replaces it.
    if (made) set_made_fd(kTempName, hold);
    wait_for_lock(hold, kTempName);
    FileInfo info;
    if (!name_is_file(kTempName, hold) || fstat_fd(hold, &info) != 0 || !info.is_regular) {
      forget_made(kTempName);
      close_fd(fd);
      close_fd(hold);
      continue;  // another run replaced or removed it while we waited
    }
    if (!made || info.nlink != 1 || info.size != 0) {
      // Stale: left by a run that ended without its clean-up, and ours now.
      // Made anew, so that nothing of it (its bits, its other links) stays.
      int err = remove_file(kTempName);
      forget_made(kTempName);
      close_fd(fd);
      close_fd(hold);
      if (err) failed(kTempName, kMayWrite, err);
      continue;
    }
    return {fd, hold};
  }
}

void commit_temp_file(TempFile& temp, const CommitTarget& t) {
  const std::string target = write_target(t.host_path);
  if (target.empty()) write_failed(t.name);
  FileInfo info;
  if (fstat_fd(temp.hold, &info) != 0) report_file_error(kTempName, kMayRead, kAccessDenied);
  const uint64_t size = info.size;

  bool in_place = t.exists && (t.old.nlink > 1 || access_error(dir_of(target), kMayWrite) != 0);
  if (!in_place) {
    take_old_rights(temp.fd, t, target, kTempName);
    if (sync_fd(temp.fd) != 0) write_failed(kTempName);
    close_and_check(temp.fd, temp.hold, kTempName, t.name);
    temp.fd = -1;
    // Worked out before the rename: once it is made, running out of
    // memory must not turn the made update into a failure.
    const std::string dir = dir_of(target);
    const bool also_here = !is_current_dir(dir);
    int err = t.exists ? rename_file(kTempName, target) : rename_new(kTempName, target);
    if (err == 0) {
      // Made by a new link (no RENAME_NOREPLACE), tempfile.xxx may still
      // be there: only a leftover now, said if it will not go.
      if (name_is_file(kTempName, temp.hold)) {
        if (int left = remove_file(kTempName)) {
          write_error_text(std::string(kTempName) + " could not be removed (" + error_text(left) +
                           ").\n");
        }
      }
      forget_made(kTempName);
      sync_after_rename(t.name, dir, also_here);
      return;
    }
    if (err == EXDEV) {
      stage_beside(temp, t, target);
    } else if (t.exists && (err == EACCES || err == EPERM)) {
      in_place = true;
    } else if (err == EEXIST) {
      fail("Error with " + t.name + ", another program made it while this run worked; " +
           "nothing was changed.\n");
    } else {
      write_failed(t.name);
    }
  } else {
    if (sync_fd(temp.fd) != 0) write_failed(kTempName);
    if (close_fd(temp.fd) != 0) write_failed(kTempName);
    temp.fd = -1;
  }
  if (in_place) rewrite_in_place(temp, t, target, size);
  // The update is made: a tempfile.xxx that will not go is only a leftover,
  // and one that is no longer ours stays.
  int err = name_is_file(kTempName, temp.hold) ? remove_file(kTempName) : 0;
  if (err != 0) {
    write_error_text("The update of " + t.name + " was made, but " + kTempName +
                     " could not be removed (" + error_text(err) + ").\n");
  }
  forget_made(kTempName);
}

void remove_run_files() {
  for (const MadeFile& m : g_made) {
    if (!name_is_file(m.path, m.fd)) continue;
    // Said, so that what the next run will not clear up is known.
    if (int err = remove_file(m.path)) {
      write_error_text(m.path + " could not be removed (" + error_text(err) + ").\n");
    }
  }
  g_made.clear();
}

}  // namespace zymbo
