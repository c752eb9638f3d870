// The three routes by which the commit puts tempfile.xxx in the target's
// place (what each keeps: pd/commit.h), a function each; the choice among
// them is commit.cc's (choose_commit_route).
//
// Calling sequence, once tempfile.xxx is synced and closed at temp.fd:
//   link_beside(temp.hold, t, &staged)   its name beside the target
//   then one of, as chosen:
//   commit_by_rename(temp, t, staged, here)
//   commit_by_copy(temp, t)
//   commit_in_place(temp, t, size)       also at once, where it is chosen
//                                        before tempfile.xxx is readied
// A route that returns false found, with nothing changed, that the target
// must be rewritten in place: commit_in_place follows. One that returns
// true has made the update and removed tempfile.xxx.
#pragma once

#include <cstdint>
#include <string>

#include "pd/commit.h"

namespace zymbo {

// Gives the file open at `fd` a name of its own in the target's directory
// (NAME.PID.tmp, see own_file_name), registered for removal, in *name: 0,
// EXDEV on another file system, or another errno where it cannot be done
// (*name then empty).
int link_beside(int fd, const CommitTarget& t, std::string* name);

// Renames the file named `staged` beside the target (by its name in the
// current directory where `staged` is empty) over the target; `here` where
// the target's directory is the current one. From another file system by
// its name, falls back to commit_by_copy.
bool commit_by_rename(TempFile& temp, const CommitTarget& t, const std::string& staged, bool here);
// Copies tempfile.xxx to a file of its own beside the target, and renames
// that over it.
bool commit_by_copy(TempFile& temp, const CommitTarget& t);
// Rewrites the target where it is, with tempfile.xxx as the journal
// (pd/journal.h), the first `size` bytes of it.
void commit_in_place(TempFile& temp, const CommitTarget& t, uint64_t size);

}  // namespace zymbo
