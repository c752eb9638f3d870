// Host paths: how a name splits into its directory and its last part, and
// where links at a name lead.
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

// The path with every link resolved; empty on failure.
std::string real_path(const std::string& path);
// Where a file written at `path` lands: links at the name are followed,
// dangling ones too, so a new file is made where the link points. An
// absolute path; empty when its directory does not exist.
std::string write_target(const std::string& path);
// False where a link on the way to `path` (its last part too) lies in a
// world-writable sticky directory and is owned neither by this user nor by
// the directory's owner: a link another user planted in a shared /tmp, which
// the kernel's protected_symlinks would not follow either. The program
// follows links itself (write_target, real_path), so it asks this first.
bool links_may_be_followed(const std::string& path);
std::string dir_of(const std::string& path);  // "." when there is none
std::string base_of(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);  // "" dir: name alone

}  // namespace zymbo
