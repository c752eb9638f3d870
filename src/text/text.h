// Character classes and the prefix test shared by the command line, the
// listing reader and the PD file copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zymbo {

// A blank separates the fields of a listing line: a space or a tab.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A line that begins with one of these characters is a comment line, in
// listings and in PD files alike.
inline bool is_comment_start(char c) {
  // A bit test without a branch: the listing reader asks it of every
  // line's first byte, which no branch predictor can guess.
  constexpr uint64_t kStarts =
      uint64_t{1} << ' ' | uint64_t{1} << '-' | uint64_t{1} << '.' | uint64_t{1} << ';';
  const unsigned u = static_cast<unsigned char>(c);
  return (u < 64) & static_cast<bool>(kStarts >> (u & 63) & 1);
}

// Upper-cases a-z only; every other byte, high bytes included, stays.
inline char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The length of `prefix` when `text` begins with it at `pos` (exact bytes),
// else 0.
size_t match_prefix(std::string_view text, size_t pos, std::string_view prefix);

}  // namespace zymbo
