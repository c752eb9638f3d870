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
std::string dir_of(const std::string& path);  // "." when there is none
std::string base_of(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);  // "" dir: name alone

}  // namespace zymbo
