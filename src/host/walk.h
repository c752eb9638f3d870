// One walk for every name a run is given: each listing, the PD file. The
// name is resolved once, into held descriptors, and every later step acts
// on those, never on the name again.
//
// The rule. A DOS path is walked one component at a time from a held
// directory: the current one, or the root for a leading backslash. In each
// directory a component is matched exactly first, then ignoring ASCII case
// (names arrive upper-cased from the command line), and the entry is
// looked at and opened relative to that directory, never through a link.
// A link met on the way or at the end is followed only when it is owned by
// this user, by root, or by the owner of the directory that holds it, and
// no one else may write that directory (no group or other write bit), so
// that no one else can have put it there or swap it while it is read. In a
// sticky directory of this user's or root's, this user's and root's own
// links count so too: no one else may rename or remove them there. Any
// other link ends the walk (kLinkRefused). At most kMaxLinks links are followed
// (ELOOP beyond). The parts of a link's target are host names, matched
// exactly. A path holding `*` or `?` names no file.
//
// Calling sequence: Walked w = walk_dos_path(name); then the access tests
// (walk_access) and every open, lock, rename or check through w.dir_fd,
// w.name and w.fd.
#pragma once

#include <string>
#include <string_view>

#include "host/file.h"

namespace zymbo {

// The walk ended at a link it may not follow.
constexpr int kLinkRefused = -1000;
constexpr int kMaxLinks = 40;

struct Walked {
  // 0 when the entry exists; ENOENT when its directory exists but holds no
  // entry of the name (dir_fd held, name where a new one would go);
  // ENOTDIR when the directory part is missing or not a directory;
  // kLinkRefused, ELOOP, or the errno of a failed call.
  int code = 0;
  // For a path holding a wildcard (code ENOENT): what walking its
  // directory part gave, 0 when dir_fd holds it.
  int dir_code = 0;
  int dir_fd = -1;   // the directory that holds the entry; kHereDir for the current one
  std::string name;  // the entry's exact name in it; "." where the path named a directory
  // The entry opened read-only without blocking: a regular file, or a
  // directory. -1 for other kinds and where it may not be read (open_error).
  int fd = -1;
  int open_error = 0;
  FileInfo info;         // the entry itself (never a link): from fd where open
  std::string path;      // the host path walked, for messages
  std::string dir_path;  // its directory's, "." for the current one

  Walked() = default;
  Walked(Walked&& other) noexcept;
  Walked& operator=(Walked&& other) noexcept;
  Walked(const Walked&) = delete;
  Walked& operator=(const Walked&) = delete;
  ~Walked();
  void close_dir();  // what holds only the entry needs no directory
};

Walked walk_dos_path(std::string_view dos_path);

// Drops what walks remember of directories' names, for a run that waited
// while another changed them.
void forget_folded_names();

// 0 when this user may do `mode` to the walked entry (kExists: it is
// there), else an errno (EACCES): the permission bits must allow it for
// someone, as a DOS read-only file is read-only for everyone, and the
// system must allow it for this user.
int walk_access(const Walked& w, AccessMode mode);
// The same for the directory that holds the entry.
int walk_dir_access(const Walked& w, AccessMode mode);

// The walked regular file, open for reading, given to the caller (w.fd no
// longer holds it); -errno where it could not be opened.
int take_walked_file(Walked& w);

// The held directory as a descriptor of its own (the current directory
// opened, where it is kHereDir), for a caller that keeps it past the
// walk. 0 or the errno.
int hold_walked_dir(Walked& w);

}  // namespace zymbo
