// The old file's rights for the file that replaces it: its permission bits,
// group and extended attributes before the rename, its owner (and the
// set-id bits that wait for it) after. Every call acts on descriptors.
//
// Calling sequence, for a new file at `fd` that will be renamed over the
// target:
//   can_take_old_rights(fd, t)     false: it cannot, rewrite in place
//   take_rights_before(fd, t, n)   the bits it may have before its owner
//   ... the rename ...
//   take_owner_after(fd, t)        told on standard error where it fails
// After a rewrite in place: tell_set_id_lost(t).
#pragma once

#include <string>

#include "pd/commit.h"

namespace zymbo {

// Whether the new file at `fd` can have everything the old one has but its
// owner: its group (given now) and its extended attributes.
bool can_take_old_rights(int fd, const CommitTarget& t);
// The permission bits, at most, before the owner; a failure is reported as
// a write error on `fd_name`.
void take_rights_before(int fd, const CommitTarget& t, const std::string& fd_name);
// The old owner, and the set-id bits that waited for it. The update is
// made whatever happens here.
void take_owner_after(int fd, const CommitTarget& t);
// Tells where the kernel dropped set-uid or set-gid on a rewrite in place.
void tell_set_id_lost(const CommitTarget& t);

}  // namespace zymbo
