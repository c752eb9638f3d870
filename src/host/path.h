// Host paths: how a name splits into its directory and its last part.
// Where a name leads is the walk's (host/walk.h).
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

std::string dir_of(const std::string& path);  // "." when there is none
std::string base_of(const std::string& path);
std::string join_path(const std::string& dir, std::string_view name);  // "" dir: name alone

}  // namespace zymbo
