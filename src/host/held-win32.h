// What the Windows host layer knows of a descriptor beyond its handle: one
// record for each C runtime descriptor that needs more, made with the
// descriptor (or where it is locked) and forgotten when it is closed.
//   add_held(record)   a descriptor just opened, or locked without a record
//   held_of(fd)        its record, or null; a record may move on add_held
//   forget_held(fd)    at close: lets its lock go and drops its record
#pragma once

#include <windows.h>

#include <string>

#include "host/file.h"

namespace zymbo::win32 {

enum class HeldKind {
  kFile,           // its handle is the file: a record only for its lock
  kAttributeOnly,  // dup_fd: the file opened again without access to its data
  kStandIn,        // open_lock_file: a descriptor on NUL standing in for a file
  kDir,            // open_dir: a held directory
};

struct Held {
  int fd;
  HeldKind kind;
  // kStandIn: the file it stands for (its identity) and its final name
  // when it was opened, for its mark.
  FileInfo info;
  // kStandIn: that final name. kDir: the path it was opened at, for when
  // its final name cannot be had (wine, past MAX_PATH).
  std::string path;
  // The named mutex try_lock_fd took, or null: a stand-in holds no handle
  // on its file, so a file the run is done with can go and its index be
  // given to a new file, which must not find the lock taken.
  HANDLE lock;
};

void add_held(Held held);
Held* held_of(int fd);
// held_of, where the record is of that kind.
const Held* held_as(int fd, HeldKind kind);
void forget_held(int fd);

}  // namespace zymbo::win32
