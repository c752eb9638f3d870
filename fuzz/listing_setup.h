// The setup bytes that choose a listing kind and a set of entry options,
// sized from the reader's tables (listing/kinds.h): a number, least
// significant byte first, that is the kind's index plus the number of kinds
// times the option bits. Four kinds and five options take one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/options.h"
#include "fuzz_support.h"
#include "listing/kinds.h"

namespace fuzz {

// How many bytes hold a number below `choices`.
constexpr size_t bytes_for(uint64_t choices) {
  size_t n = 0;
  for (uint64_t reach = 1; reach < choices; reach <<= 8) ++n;
  return n;
}

// Reads a number of `bytes` bytes, least significant first.
inline uint64_t read_number(Input& input, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{input.byte()} << (8 * i);
  return v;
}

inline constexpr size_t kKindCount = std::size(zymbo::kKinds);
inline constexpr size_t kOptionCount = std::size(zymbo::kEntryOptions);
static_assert(kOptionCount < 56, "entry options beyond the setup number");
inline constexpr size_t kListingSetupBytes = bytes_for(uint64_t{kKindCount} << kOptionCount);

struct ListingSetup {
  zymbo::ListingKind kind;
  zymbo::RunOptions options;
};

inline ListingSetup read_listing_setup(Input& input) {
  const uint64_t v = read_number(input, kListingSetupBytes);
  ListingSetup s{zymbo::kKinds[v % kKindCount].kind, {}};
  for (size_t i = 0; i < kOptionCount; ++i) {
    if ((v / kKindCount) >> i & 1) s.options.*zymbo::kEntryOptions[i].flag = true;
  }
  return s;
}

}  // namespace fuzz
