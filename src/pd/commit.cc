#include "pd/commit.h"

#include <errno.h>

#include <string>

#include "core/messages.h"
#include "host/interrupt.h"
#include "pd/journal.h"
#include "pd/lock_wait.h"
#include "pd/rights.h"
#include "pd/routes.h"
#include "pd/run_files.h"

namespace zymbo {

namespace {

// Whether the target's directory is the current one.
bool target_here(const CommitTarget& t) {
  return is_here(t.dir_fd);
}

// Whether someone else may rename entries of the current directory: its
// owner, or anyone where it is writable beyond its owner and not sticky.
bool others_may_write_here() {
  FileInfo here;
  if (stat_at(kHereDir, ".", &here) != 0) return true;
  if (here.uid != user_id() && here.uid != 0) return true;
  return (here.mode & 01000) == 0 && (here.mode & 0022) != 0;
}

// Learns the facts of the choice, each only where those before leave the
// route open. Where a rename is open, tempfile.xxx is readied for one (its
// rights before the owner, synced, closed) and named beside the target by
// its descriptor (*staged), which tells the rest.
RouteFacts learn_route_facts(TempFile& temp, const CommitTarget& t, std::string* staged) {
  RouteFacts f;
  f.exists = t.exists;
  f.many_links = t.exists && t.old.nlink > 1;
  f.dir_shut = t.exists && !f.many_links && dir_access_error(t.dir_fd, kMayWrite) != 0;
  f.rights_kept = !t.exists || f.many_links || f.dir_shut || can_take_old_rights(temp.fd, t);
  if (!rename_may_do(f)) return f;
  f.here = target_here(t);
  take_rights_before(temp.fd, t, kTempName);
  if (sync_fd(temp.fd) != 0) write_failed(kTempName);
  if (close_fd(temp.fd) != 0) write_failed(kTempName);
  temp.fd = -1;
  // The file itself, by its descriptor, gets a name of its own in the
  // target's directory and is renamed from there: no name in the current
  // directory, which others may write, decides what goes in its place.
  f.link_err = link_beside(temp.hold, t, staged);
  f.others_write_here =
      f.link_err != 0 && f.link_err != EXDEV && !f.here && others_may_write_here();
  return f;
}

}  // namespace

bool rename_may_do(const RouteFacts& f) {
  return !f.exists || (!f.many_links && !f.dir_shut && f.rights_kept);
}

CommitRoute choose_commit_route(const RouteFacts& f) {
  if (!rename_may_do(f)) return CommitRoute::kInPlace;
  if (f.link_err == EXDEV) return CommitRoute::kStagedCopy;
  // Renamed by its name only where no one else may rename it meanwhile;
  // else copied, read through the descriptor.
  if (f.link_err != 0 && !f.here && f.others_write_here) return CommitRoute::kStagedCopy;
  return CommitRoute::kRename;
}

TempFile open_temp_file() {
  // Each turn either makes the file, or removes what is in the way; others
  // doing the same can make it fail a few times, not for ever.
  for (int turn = 0; turn < 100; ++turn) {
    // Made and registered with no interrupt between.
    hold_interrupts();
    int fd = create_new(kTempName, 0600);
    const bool made = fd >= 0;
    if (made) (void)add_run_file_held(kTempName, fd);
    release_interrupts();
    if (!made) {
      if (fd != -EEXIST) report_host_error(kTempName, kMayWrite, -fd);
      // A link or a special file there is no run's lock: it just goes.
      FileInfo info;
      int err = stat_at(kHereDir, kTempName, &info);
      if (err == ENOENT) continue;
      if (err) report_host_error(kTempName, kMayWrite, err);
      if (info.is_link || (!info.is_regular && !info.is_dir)) {
        if ((err = remove_file(kTempName))) report_host_error(kTempName, kMayWrite, err);
        continue;
      }
      fd = open_lock_file(kTempName);
      if (fd == -ENOENT || fd == -ELOOP) continue;  // changed meanwhile
      if (fd < 0) report_host_error(kTempName, kMayWrite, -fd);
    }
    int hold = dup_fd(fd);
    if (hold < 0) report_host_error(kTempName, kMayWrite, -hold);
    // Ours to remove on a failure, while the name is this file: a run that
    // locks it meanwhile takes it for stale and replaces it.
    if (made) change_run_file_fd(kTempName, hold);
    wait_for_lock(hold, kTempName);
    FileInfo info;
    if (!name_is_file(kTempName, hold) || fstat_fd(hold, &info) != 0 || !info.is_regular) {
      forget_run_file(kTempName);
      close_fd(fd);
      close_fd(hold);
      continue;  // another run replaced or removed it while we waited
    }
    if (!made || info.nlink != 1 || info.size != 0) {
      // Stale: left by a run that ended without its clean-up, and ours now.
      // Made anew, so that nothing of it (its bits, its other links) stays;
      // another link, the journal of a cut-short rewrite, keeps its content.
      int err = remove_file(kTempName);
      forget_run_file(kTempName);
      close_fd(fd);
      close_fd(hold);
      if (err) report_host_error(kTempName, kMayWrite, err);
      continue;
    }
    return {fd, hold};
  }
  fail(std::string("Error with ") + kTempName +
       ", other programs keep changing it; nothing was changed.\n");
}

void limit_temp_rights(const TempFile& temp, const CommitTarget& t) {
  if (!t.exists) return;  // owner-only until the commit
  FileInfo now;
  if (fstat_fd(temp.fd, &now) != 0) write_failed(kTempName);
  unsigned mode = t.old.mode & 0666;
  if (now.gid != t.old.gid) mode &= ~0070u;
  if (chmod_fd(temp.fd, mode & now.mode) != 0) write_failed(kTempName);
}

void commit_temp_file(TempFile& temp, const CommitTarget& t) {
  FileInfo info;
  if (fstat_fd(temp.hold, &info) != 0) report_file_error(kTempName, kMayRead, kAccessDenied);
  const uint64_t size = info.size;

  std::string staged;
  const RouteFacts facts = learn_route_facts(temp, t, &staged);
  bool made = false;
  switch (choose_commit_route(facts)) {
    case CommitRoute::kRename:
      made = commit_by_rename(temp, t, staged, facts.here);
      break;
    case CommitRoute::kStagedCopy:
      made = commit_by_copy(temp, t);
      break;
    case CommitRoute::kInPlace:
      break;
  }
  if (!made) commit_in_place(temp, t, size);
}

}  // namespace zymbo
