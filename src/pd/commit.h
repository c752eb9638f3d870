// The commit: new content for a file is written to tempfile.xxx in the
// current directory and, once it is whole and on disk, put in the file's
// place. Knows nothing of what the content is.
//
// Calling sequence, as with a lock file:
//
//   1. TempFile temp = open_temp_file();
//        tempfile.xxx, made anew (exclusively, never through a link,
//        owner-only) and locked: it is the current directory's lock, so
//        runs that share a directory take turns. A stale one is locked,
//        then removed and made anew. Waits for a run that holds it (see
//        wait_for_lock, pd/lock_wait.h).
//   2. limit_temp_rights(temp, target): before the first line is written,
//      at most the permission bits of the existing target (the group's only
//      where tempfile.xxx has the target's group).
//   3. Write the content at temp.fd and flush it; a write error is the
//      caller's to report.
//   4. commit_temp_file(temp, target);
//        syncs tempfile.xxx, then puts it in the target's place by the first
//        way that works (chosen by choose_commit_route below; the routes
//        are pd/routes.h, the rights they keep pd/rights.h):
//        - rename: the file gets the old file's permission bits, group and
//          extended attributes, is synced and closed, and gets a second
//          name of its own in the target's held directory through its
//          descriptor (NAME.PID.tmp, see own_file_name; no name in the
//          current directory decides which file that is). tempfile.xxx
//          loses its name, and once the target's entry is checked to be
//          still the locked file, the new name is renamed over it (a new
//          target: only where nothing has appeared at its name). Only then
//          is it given the old file's owner, on its descriptor, and the
//          directories are synced: the target's, then the current one.
//          Where a file cannot be named by its descriptor, tempfile.xxx is
//          checked and renamed by its name;
//        - staged copy, when the target is on another file system (or the
//          file cannot be named by its descriptor and others may write the
//          current directory): copied to a file of its own in the target's
//          directory (unnamed until just before the rename where the file
//          system allows, else NAME.PID.tmp; those a cut-short run left are
//          removed first), then set up, synced, checked and renamed as
//          above;
//        - in-place rewrite, for a target with several links, in a
//          directory where no file may be made, or whose owner, group or
//          access list the new file could not have: tempfile.xxx becomes
//          the rewrite's journal (pd/journal.h), then the target is
//          overwritten from its start through its locked descriptor, cut to
//          the new length and synced, with interrupts held; then the journal
//          goes. When the rewrite fails the journal stays, the one file of
//          a failed run that does, and the message names it: the next run
//          for the target finishes the rewrite from it.
//        tempfile.xxx is removed at the end, and the current directory
//        synced after the target's.
//
// Every failure before the target is changed is reported with exit status
// 255 and leaves the target as it was. A failure exit or an interrupt at any
// point calls remove_run_files() (run() sets it up), which removes every
// file the run made and still holds. Once the target is replaced the update
// counts as made: a doubt about its durability (a directory sync that
// failed) is told on standard error, and the run still succeeds.
#pragma once

#include <string>

#include "host/file.h"
#include "pd/journal.h"
#include "pd/run_files.h"

namespace zymbo {

struct TempFile {
  int fd = -1;    // for writing the content; closed by the commit
  int hold = -1;  // the same open file, holding the lock until the run ends
};

struct CommitTarget {
  std::string name;       // as the messages name it
  std::string dir_path;   // the target's directory, links resolved
  std::string base;       // the target's entry in it
  int dir_fd = -1;        // that directory, held open
  int file_fd = -1;       // the existing target, locked (open_lock_file)
  std::string file_path;  // its path, links resolved
  bool exists = false;
  FileInfo old;                    // of the existing target, from file_fd
  const OldPages* seen = nullptr;  // its content as read (pd/journal.h), if any
};

// The route of step 4, chosen once by a pure function of what the run
// knows. Each fact is learnt only where those before leave the route open,
// and otherwise keeps its default here.
struct RouteFacts {
  bool exists = false;             // the target exists
  bool many_links = false;         // it has other links
  bool dir_shut = false;           // no file may be made in its directory
  bool rights_kept = true;         // a new file can have its group and attributes
  int link_err = 0;                // naming tempfile.xxx beside it by descriptor
  bool here = false;               // its directory is the current one
  bool others_write_here = false;  // others may rename entries in the current one
};
enum class CommitRoute { kRename, kStagedCopy, kInPlace };
// Whether the facts of the target leave a rename open at all.
bool rename_may_do(const RouteFacts& facts);
CommitRoute choose_commit_route(const RouteFacts& facts);

TempFile open_temp_file();
void limit_temp_rights(const TempFile& temp, const CommitTarget& target);
void commit_temp_file(TempFile& temp, const CommitTarget& target);

}  // namespace zymbo
