#include "pd/update.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include "core/messages.h"
#include "host/path.h"
#include "host/walk.h"
#include "pd/journal.h"
#include "pd/lock_wait.h"
#include "text/text.h"

namespace zymbo {

namespace {

bool same_name_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper_ascii(x) == upper_ascii(y);
         });
}

}  // namespace

bool names_temp_file(const Walked& found) {
  if ((found.code != 0 && found.code != ENOENT) || found.dir_fd == -1) return false;
  // (A walk that names entries by their full path, as on Windows, gives
  // the directory in the name.)
  const std::string dir = dir_of(found.name);
  if (same_name_folded(base_of(found.name), kTempName) &&
      (dir == "." ? is_here(found.dir_fd) : is_current_dir(dir))) {
    return true;
  }
  FileInfo temp;
  return found.code == 0 && stat_at(kHereDir, kTempName, &temp) == 0 && same_file(found.info, temp);
}

namespace {

// Runs on one PD file take turns at the file itself, so that runs reaching
// it through links in different directories meet too; runs that would make
// a new one, at its directory. The name is walked once (host/walk.h) into
// *found, and the file opened through the walk's held directory, without
// blocking and never through a link; the lock is taken before the checks.
// Once it is held the entry is checked to be still the locked file (an
// earlier run may have renamed a new file over it while this one waited),
// and where it is not, the name is walked again, a bounded number of times.
// Returns the lock's descriptor (the PD file from then on), or -1 where
// there is no regular file to lock or it cannot be opened (the checks then
// tell why, or the caller fails); for a new file *dir_lock holds its
// directory's lock where the directory can be opened for it.
int lock_pd_file(const std::string& pd_path, Walked* found, int* dir_lock) {
  for (int turn = 0; turn < 100; ++turn) {
    if (turn > 0) forget_folded_names();
    Walked w = walk_dos_path(pd_path);
    refuse_foreign_link(w, pd_path);
    if (names_temp_file(w)) {
      // A run killed between the link that made a new PD file and the
      // removal of the name it came from leaves tempfile.xxx a second name
      // of it: that name can go, the PD file keeps its content.
      FileInfo entry;
      const bool second_name =
          w.code == 0 && w.info.nlink >= 2 && !same_name_folded(base_of(w.name), kTempName) &&
          stat_at(w.dir_fd, w.name, &entry) == 0 && !entry.is_link && same_file(entry, w.info);
      fail("Error with " + pd_path + ", the PD file can't be the temporary file " + kTempName +
           "." +
           (second_name
                ? std::string(" ") + kTempName + " is another name of " + pd_path +
                      ", as a run cut short once it had made " + pd_path + " leaves it: remove " +
                      kTempName + " (" + pd_path + " keeps its content), then run again."
                : "") +
           "\n");
    }
    if (w.code == ENOENT && w.dir_code == 0 && pd_path.find_first_of("*?") == std::string::npos) {
      // A new file: where its directory can be opened, runs take turns at
      // it; where not, the commit still never replaces a file that
      // appeared meanwhile.
      int fd = open_dir_read_at(w.dir_fd);
      if (fd >= 0) {
        wait_for_lock(fd, pd_path);
        FileInfo now;
        if (stat_at(w.dir_fd, w.name, &now) != ENOENT) {
          close_fd(fd);  // made meanwhile, by a run this one waited for
          continue;
        }
        *dir_lock = fd;
      }
      *found = std::move(w);
      return -1;
    }
    if (w.code != 0 || !w.info.is_regular) {
      *found = std::move(w);
      return -1;  // a device or a pipe is refused by the checks
    }
    int fd = open_lock_at(w.dir_fd, w.name, w.info);
    if (fd == -kNotThatFile || fd == -ENOENT || fd == -ELOOP) continue;  // changed since the walk
    if (fd < 0) {
      *found = std::move(w);
      return -1;
    }
    // open_lock_at has checked it is the walked file, a regular one.
    wait_for_lock(fd, pd_path);
    if (entry_is_file(w.dir_fd, w.name, fd)) {
      *found = std::move(w);
      return fd;
    }
    close_fd(fd);
  }
  fail("Error with " + pd_path + ", other programs keep replacing it; nothing was changed.\n");
}

// Where the system lets a user link a file they may not write (Linux with
// fs.protected_hardlinks 0, or a system that cannot tell), a PD file with
// other links in a directory others may write may be such a link: another
// user's way to make this run rewrite a file of this user's in place.
void refuse_foreign_hard_link(const PdUpdate& u) {
  if (u.old_info.nlink <= 1 || hard_links_protected()) return;
  FileInfo dir;
  if (stat_at(u.found.dir_fd, ".", &dir) == 0 && !others_may_write_dir(dir, user_id())) return;
  fail("Error with " + u.pd_path +
       ", it has more than one link and others may write its directory, where this system lets "
       "users link files they may not write (fs.protected_hardlinks is not 1): another user may "
       "have linked it there; nothing was changed.\n");
}

// The PD file's full path, for the journal's records: its held directory's
// path where the system can tell it, else the path walked, from the
// current directory's.
std::string full_path_of(const Walked& found) {
  // A walk that names entries by their full path (Windows) says it itself.
  if (found.dir_fd == kHereDir && dir_of(found.name) != ".") return found.name;
  std::string dir = found.dir_fd == kHereDir ? current_dir_path() : dir_fd_path(found.dir_fd);
  if (dir.empty()) {
    dir = found.dir_path;
    if (dir.empty() || dir[0] != '/') dir = join_path(current_dir_path(), dir);
  }
  return join_path(dir, found.name);
}

// The old file's bytes must survive the copy (text/loss_check.h): the
// reader checks every byte it reads, and reads the whole file before the
// last copy ends, so a file refused here is refused before the commit.
void check_read(const PdUpdate& u) {
  if (u.pd->error()) report_file_error(u.pd_path, kMayRead, kAccessDenied);
  const std::string at = " (byte " + std::to_string(u.pd->loss().fault_at) + ")";
  switch (u.pd->loss().fault) {
    case LossCheck::kNone:
      return;
    case LossCheck::kLoneCr:
      fail("Error with " + u.pd_path + ", the PD file has a CR that is not part of a line end" +
           at + "; it is left as it is.\n");
    case LossCheck::kDataAfterSub:
      fail("Error with " + u.pd_path + ", the PD file has data after its end-of-file mark" + at +
           "; it is left as it is.\n");
  }
}

void close_pd(PdUpdate& u) {
  if (u.pd_fd >= 0) close_fd(u.pd_fd);  // read-only: nothing to lose at close
  u.pd_fd = -1;
}

// The directory the commit puts the PD file in, held open: the walk's,
// opened for reading where it can be (to sync it), else held for
// searching alone, which the commit's calls work through too.
void hold_target_dir(PdUpdate& u) {
  // Where even the current directory cannot be held (no search-only
  // opening on this system), names relative to it serve.
  (void)hold_walked_dir(u.found);
  u.target_dir = dir_of(full_path_of(u.found));
  u.target_base = u.found.name;
  u.dir_fd = u.found.dir_fd == kHereDir ? kHereDir : open_dir_read_at(u.found.dir_fd);
  if (u.dir_fd < 0) {
    u.dir_fd = u.found.dir_fd;
    u.found.dir_fd = -1;
  }
}

CommitTarget commit_target(const PdUpdate& u) {
  CommitTarget t;
  t.name = u.pd_path;
  t.dir_path = u.target_dir;
  t.base = u.target_base;
  t.dir_fd = u.dir_fd >= 0 ? u.dir_fd : kHereDir;
  t.exists = u.placement != Placement::kNew;
  if (t.exists) {
    t.file_fd = u.lock_fd;
    t.file_path = u.host_path;
    t.old = u.old_info;
    t.seen = &u.old_pages;
  }
  return t;
}

}  // namespace

PdUpdate::~PdUpdate() {
  close_pd(*this);
  if (temp.fd >= 0) close_fd(temp.fd);
  if (temp.hold >= 0) close_fd(temp.hold);
  if (lock_fd >= 0) close_fd(lock_fd);
  if (dir_lock_fd >= 0) close_fd(dir_lock_fd);
  if (dir_fd >= 0) close_fd(dir_fd);
}

DosWriter& begin_pd_update(PdUpdate& u, const RunOptions& o) {
  u.pd_path = *o.pd_path;
  u.lock_fd = lock_pd_file(u.pd_path, &u.found, &u.dir_lock_fd);

  int code = check_access(u.found, kExists);
  if (code != 0) {
    if (code != kNoSuchFile) report_file_error(u.pd_path, kExists, code);
    size_t bs = u.pd_path.rfind('\\');
    std::string dir = u.pd_path.substr(0, bs == std::string::npos ? 0 : bs + 1);
    bool here = dir.empty() || dir == u.pd_path;
    if (int c = dos_error_code(walk_dir_access(u.found, kMayWrite))) {
      report_file_error(here ? u.pd_path : dir, kMayWrite, c);
    }
    // A wildcard names no file, so it cannot name a new one either.
    if (u.pd_path.find_first_of("*?") != std::string::npos) {
      report_file_error(u.pd_path, kMayWrite, kNoSuchFile);
    }
    u.placement = Placement::kNew;
  } else {
    if (int c = check_access(u.found, kMayWrite)) report_file_error(u.pd_path, kMayWrite, c);
    if (int c = check_access(u.found, kMayRead)) report_file_error(u.pd_path, kMayRead, c);
    if (u.lock_fd < 0) {
      const FileInfo& info = u.found.info;
      if (info.is_dir) report_host_error(u.pd_path, kMayRead, EISDIR);
      // A device or a pipe cannot be replaced by a file without harm.
      if (!info.is_regular) report_file_error(u.pd_path, kMayWrite, kAccessDenied);
      fail("Error with " + u.pd_path +
           ", it can't be locked against other runs; nothing was changed.\n");
    }
    // Kernel files (proc, sysfs) are no PD files: writing them has effects.
    if (on_pseudo_file_system(u.lock_fd)) {
      report_file_error(u.pd_path, kMayWrite, kAccessDenied);
    }
    // Everything from here on is of the file this run locked.
    if (int err = fstat_fd(u.lock_fd, &u.old_info)) {
      report_host_error(u.pd_path, kMayRead, err);
    }
    refuse_foreign_hard_link(u);
    u.host_path = full_path_of(u.found);
    finish_cut_short_rewrite(u.pd_path, u.lock_fd, u.found.dir_fd, u.host_path);
    if (int err = fstat_fd(u.lock_fd, &u.old_info)) {
      report_host_error(u.pd_path, kMayRead, err);
    }
    u.placement = placement_of(o, true);
  }
  hold_target_dir(u);

  u.temp = open_temp_file();
  CommitTarget target = commit_target(u);
  limit_temp_rights(u.temp, target);
  u.out = std::make_unique<DosWriter>(u.temp.fd);

  if (u.placement != Placement::kNew) {
    u.pd_fd = open_held_read(u.lock_fd, u.host_path);
    if (u.pd_fd < 0) report_host_error(u.pd_path, kMayRead, -u.pd_fd);
    // It keeps its CRs: the copies drop them on the way.
    u.pd = std::make_unique<DosReader>(u.pd_fd, CrMode::kKeep, ReadCheck::kLossless);
    // Where the commit will likely rewrite in place (another link, another
    // owner's file), the old pages are hashed as they are read.
    if (u.old_info.nlink > 1 || (u.old_info.uid != user_id() && user_id() != 0)) {
      u.pd->set_tap(tap_old_pages, &u.old_pages);
    }
    bool more = copy_old_before(u.placement, *u.pd, o, *u.out);
    check_read(u);
    if (!more) close_pd(u);
  }
  return *u.out;
}

void finish_pd_update(PdUpdate& u) {
  if (u.pd_fd >= 0) {
    copy_old_after(u.placement, *u.pd, *u.out);
    check_read(u);
    close_pd(u);
  }
  if (!u.out->flush()) report_file_error(kTempName, kMayWrite, kAccessDenied);
  commit_temp_file(u.temp, commit_target(u));
  // The last descriptor of the file written: its close is the one a file
  // system that writes back late (NFS) may fail, long after the sync.
  const int hold = u.temp.hold;
  u.temp.hold = -1;
  if (int err = hold >= 0 ? close_fd(hold) : 0) {
    write_error_text("The update of " + u.pd_path + " was made, but closing " + kTempName +
                     ", its new content, failed (" + error_text(err) + ").\n");
  }
}

}  // namespace zymbo
