// DOS path names on the host file system.
//
// A backslash separates directories. Names arrive upper-cased from the
// command line, so each component is matched case-insensitively (ASCII),
// an exact match first. A path holding `*` or `?` names no file.
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

struct DosLookup {
  // 0 when the entry exists, else an errno: ENOENT when the directory
  // exists but holds no entry of the name, ENOTDIR when the directory part
  // is missing or not a directory.
  int code = 0;
  std::string host_path;  // the entry; with ENOENT, where a new one would go
  std::string host_dir;   // its directory ("." for the current one)
};

DosLookup lookup_dos_path(std::string_view dos_path);

// Drops what lookups remember of directories, for a run that waited while
// another changed them.
void forget_folded_names();

}  // namespace zymbo
