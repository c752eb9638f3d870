// The fault library's trace: a line a call, its fields separated by tabs
// (number, name, descriptor, path, second path or flags, result, and what
// the library did to it).
#pragma once

#include <string>
#include <vector>

namespace zymbo_test {

// The fields of one line of the trace, in order.
inline std::vector<std::string> trace_fields(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    f.push_back(line.substr(at, tab - at));
  f.push_back(line.substr(at));
  return f;
}

}  // namespace zymbo_test
