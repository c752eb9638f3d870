// The commit: new content for a file is written to tempfile.xxx in the
// current directory and, once it is whole and on disk, put in the file's
// place. Knows nothing of what the content is.
//
// Calling sequence, as with a lock file:
//
//   1. TempFile temp = open_temp_file();
//        tempfile.xxx, made anew (exclusively, never through a link) and
//        locked: it is the current directory's lock, so runs that share a
//        directory take turns. A stale one is locked, then removed and made
//        anew. Waits for a run that holds it (see wait_for_lock).
//   2. Write the content at temp.fd and flush it; a write error is the
//      caller's to report.
//   3. commit_temp_file(temp, target);
//        syncs tempfile.xxx, then puts it in the target's place by the first
//        way that works:
//        - rename: the file gets the old file's permission bits, owner,
//          group and extended attributes (set-uid and set-gid cleared where
//          the owner or group cannot be kept), is synced and closed, is
//          checked to be still the file at tempfile.xxx, and is renamed over
//          the target (a new target: only where nothing has appeared at its
//          name); then the directories are synced;
//        - staged copy, when the target is on another file system: copied to
//          a new file of a name of its own beside the target (NAME.PID.tmp:
//          the target's name and the run's process id, "-N" added where
//          that is taken), made exclusively, then set up, synced, checked
//          and renamed as above;
//        - in-place rewrite, for a target with several links or in a
//          directory where no file may be made: space for the new length is
//          reserved, the target is overwritten from its start and cut to the
//          new length, then synced. When that fails, the whole new content
//          is kept in the current directory as NAME.PID.new (named as
//          above, made without replacing anything), the one file of a
//          failed run that stays, and the message names it.
//        tempfile.xxx is removed at the end.
//
// Every failure before the target is changed is reported with exit status
// 255 and leaves the target as it was. A failure exit at any point calls
// remove_run_files() (run() sets it up), which removes every file the run
// made and still holds. Once the target is replaced the update counts as
// made: a doubt about its durability (a directory sync that failed) is
// told on standard error, and the run still succeeds.
#pragma once

#include <string>

#include "host/file.h"

namespace zymbo {

constexpr char kTempName[] = "tempfile.xxx";

// How long a run waits for another to let go of a lock before it gives up.
constexpr unsigned kLockWaitMinutes = 10;

struct TempFile {
  int fd = -1;    // for writing the content; closed by the commit
  int hold = -1;  // the same open file, holding the lock until the run ends
};

struct CommitTarget {
  std::string name;       // as the messages name it
  std::string host_path;  // the path as looked up; links are followed
  bool exists = false;
  FileInfo old;  // of the existing target
};

TempFile open_temp_file();
void commit_temp_file(TempFile& temp, const CommitTarget& target);

// Takes the lock on the open file `fd`, waiting while another run holds it:
// after about a second it says on standard error what it waits for, and
// after kLockWaitMinutes it gives up with a message and exit status 255.
// A lock that cannot be taken at all is a failure too. `name` names the
// file in the messages.
void wait_for_lock(int fd, const std::string& name);

// For a failure exit: removes every file of the run still at its name.
void remove_run_files();

}  // namespace zymbo
