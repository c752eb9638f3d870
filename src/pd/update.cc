#include "pd/update.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include "core/messages.h"
#include "host/path.h"
#include "pd/journal.h"
#include "text/text.h"

namespace zymbo {

namespace {

bool same_name_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper_ascii(x) == upper_ascii(y);
         });
}

// True when the PD path is tempfile.xxx in the current directory: by its
// name, by where a link at it points, or as another link to that file.
// Cleaning up the stale tempfile.xxx would then lose the PD file.
bool names_temp_file(const DosLookup& found) {
  if (same_name_folded(base_of(found.host_path), kTempName) && is_current_dir(found.host_dir)) {
    return true;
  }
  std::string target = write_target(found.host_path);
  if (!target.empty() && same_name_folded(base_of(target), kTempName) &&
      is_current_dir(dir_of(target))) {
    return true;
  }
  FileInfo pd, temp;
  return stat_path(found.host_path, &pd) == 0 && stat_path(kTempName, &temp) == 0 &&
         same_file(pd, temp);
}

// A link another user planted at the name, or on the way to it, in a
// shared sticky directory is not followed (the kernel's rule for such
// links, kept whatever the system's setting): it would lead a run, root's
// from cron too, to make or rewrite whatever file that user chose.
void refuse_planted_links(const DosLookup& found, const std::string& pd_path) {
  if ((found.code == 0 || found.code == ENOENT) && !found.host_path.empty() &&
      !links_may_be_followed(found.host_path)) {
    fail("Error with " + pd_path +
         ", it leads through a link another user made in a shared directory; nothing was "
         "changed.\n");
  }
}

// Runs on one PD file take turns at the file itself, so that runs reaching
// it through links in different directories meet too. The name is resolved
// once, and the file opened without blocking and never through a link; the
// lock is taken before the checks, and the name looked up again once it is
// held (into *found): an earlier run may have renamed a new file over it
// while this one waited. Returns the lock's descriptor (the PD file from
// then on, *real its path), or -1 where there is no regular file to lock or
// it cannot be opened (the checks then tell why, or the caller fails).
int lock_pd_file(const std::string& pd_path, DosLookup* found, std::string* real) {
  for (int turn = 0; turn < 100; ++turn) {
    forget_folded_names();
    *found = lookup_dos_path(pd_path);
    refuse_planted_links(*found, pd_path);
    if (found->code != 0) return -1;
    *real = real_path(found->host_path);
    if (real->empty()) return -1;
    int fd = open_lock_file(*real);
    if (fd < 0) return -1;
    // Only a regular file: a device or a pipe is refused by the checks.
    FileInfo held;
    if (fstat_fd(fd, &held) != 0 || !held.is_regular) {
      close_fd(fd);
      return -1;
    }
    wait_for_lock(fd, pd_path);
    FileInfo now;
    forget_folded_names();
    *found = lookup_dos_path(pd_path);
    refuse_planted_links(*found, pd_path);
    if (found->code == 0 && real_path(found->host_path) == *real && lstat_path(*real, &now) == 0 &&
        !now.is_link && same_file(now, held)) {
      return fd;
    }
    close_fd(fd);
  }
  fail("Error with " + pd_path + ", other programs keep replacing it; nothing was changed.\n");
}

// A new PD file: runs that would make it take turns at its directory where
// that can be opened; where it cannot, the commit still never replaces a
// file that appeared meanwhile.
int lock_new_pd_dir(const DosLookup& found, const std::string& pd_path) {
  if (found.host_path.empty()) return -1;  // a wildcard: refused by the checks
  std::string target = write_target(found.host_path);
  int fd = open_dir(target.empty() ? found.host_dir : dir_of(target));
  if (fd < 0) return -1;
  wait_for_lock(fd, pd_path);
  return fd;
}

// The old file's bytes must survive the copy (text/loss_check.h): the
// reader checks every byte it reads, and reads the whole file before the
// last copy ends, so a file refused here is refused before the commit.
void check_read(const PdUpdate& u) {
  if (u.pd->error) report_file_error(u.pd_path, kMayRead, kAccessDenied);
  const std::string at = " (byte " + std::to_string(u.pd->loss.fault_at) + ")";
  switch (u.pd->loss.fault) {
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

// The directory the commit puts the PD file in, held open: the locked file's,
// or where a new one goes. Where it cannot be opened (no read right), its
// path stands in for it.
void hold_target_dir(PdUpdate& u) {
  if (u.placement == Placement::kNew) refuse_planted_links(u.found, u.pd_path);
  std::string target =
      u.placement != Placement::kNew ? u.real_path : write_target(u.found.host_path);
  if (target.empty()) report_file_error(u.pd_path, kMayWrite, kPathNotFound);
  u.target_dir = dir_of(target);
  u.target_base = base_of(target);
  u.dir_fd = open_dir(u.target_dir);
  if (u.dir_fd < 0) u.target_base = target;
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
    t.file_path = u.real_path;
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
  {
    DosLookup first = lookup_dos_path(u.pd_path);
    refuse_planted_links(first, u.pd_path);
    bool maybe_there = first.code == 0 || first.code == ENOENT;
    if (maybe_there && names_temp_file(first)) {
      fail("Error with " + u.pd_path + ", the PD file can't be the temporary file " + kTempName +
           ".\n");
    }
    // A run that waited at the directory may find the file made meanwhile:
    // then it takes the file's lock as well, as every run on it does.
    if (first.code == ENOENT) u.dir_lock_fd = lock_new_pd_dir(first, u.pd_path);
    u.lock_fd = lock_pd_file(u.pd_path, &u.found, &u.real_path);
  }

  int code = check_access(u.found, kExists);
  if (code != 0) {
    if (code != kNoSuchFile) report_file_error(u.pd_path, kExists, code);
    size_t bs = u.pd_path.rfind('\\');
    std::string dir = u.pd_path.substr(0, bs == std::string::npos ? 0 : bs + 1);
    bool here = dir.empty() || dir == u.pd_path;
    if (int c = check_access(here ? "." : dir, kMayWrite)) {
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
      FileInfo info;
      if (int err = stat_path(u.found.host_path, &info)) {
        report_file_error(u.pd_path, kMayRead, dos_error_code(err));
      }
      if (info.is_dir) report_file_error(u.pd_path, kMayRead, dos_error_code(EISDIR));
      // A device or a pipe cannot be replaced by a file without harm.
      if (!info.is_regular) report_file_error(u.pd_path, kMayWrite, kAccessDenied);
      fail("Error with " + u.pd_path +
           ", it can't be locked against other runs; nothing was changed.\n");
    }
    // Kernel files (proc, sysfs) are no PD files: writing them has effects.
    if (on_pseudo_file_system(u.lock_fd)) {
      report_file_error(u.pd_path, kMayWrite, kAccessDenied);
    }
    finish_cut_short_rewrite(u.pd_path, u.lock_fd, u.real_path);
    // Everything from here on is of the file this run locked.
    if (int err = fstat_fd(u.lock_fd, &u.old_info)) {
      report_file_error(u.pd_path, kMayRead, dos_error_code(err));
    }
    u.placement = placement_of(o, true);
  }
  hold_target_dir(u);

  u.temp = open_temp_file();
  CommitTarget target = commit_target(u);
  limit_temp_rights(u.temp, target);
  u.out = std::make_unique<DosWriter>(u.temp.fd);

  if (u.placement != Placement::kNew) {
    u.pd_fd = open_held_read(u.lock_fd, u.real_path);
    if (u.pd_fd < 0) report_file_error(u.pd_path, kMayRead, dos_error_code(-u.pd_fd));
    // It keeps its CRs: the copies drop them on the way.
    u.pd = std::make_unique<DosReader>(u.pd_fd, CrMode::kKeep, ReadCheck::kLossless);
    // Where the commit will likely rewrite in place (another link, another
    // owner's file), the old pages are hashed as they are read.
    if (u.old_info.nlink > 1 || (u.old_info.uid != user_id() && user_id() != 0)) {
      u.pd->tap = tap_old_pages;
      u.pd->tap_context = &u.old_pages;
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
}

}  // namespace zymbo
