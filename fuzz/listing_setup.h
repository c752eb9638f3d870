// The setup bytes that choose a listing kind and a set of entry options,
// read against the reader's tables (listing/kinds.h): one byte, the kind's
// index modulo the number of kinds, then two bytes of option bits (least
// significant first), bit i for row i. An option row added at the end of
// its table leaves every kept input (fuzz/seeds, fuzz/regressions) as it
// was; a new kind changes the count the kind byte is taken modulo, so a
// kept input whose kind byte is past the old count reads as another kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/options.h"
#include "fuzz_support.h"
#include "listing/kinds.h"

namespace fuzz {

// Reads a number of `bytes` bytes, least significant first.
inline uint64_t read_number(Input& input, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{input.byte()} << (8 * i);
  return v;
}

inline constexpr size_t kKindCount = std::size(zymbo::kKinds);
inline constexpr size_t kOptionCount = std::size(zymbo::kEntryOptions);
inline constexpr size_t kOptionBytes = 2;
static_assert(kKindCount <= 256, "listing kinds beyond the kind byte");
static_assert(kOptionCount <= 8 * kOptionBytes,
              "entry options beyond the option bytes: widen them and re-encode the kept inputs");

struct ListingSetup {
  zymbo::ListingKind kind;
  zymbo::RunOptions options;
};

inline ListingSetup read_listing_setup(Input& input) {
  ListingSetup s{zymbo::kKinds[input.byte() % kKindCount].kind, {}};
  const uint64_t bits = read_number(input, kOptionBytes);
  for (size_t i = 0; i < kOptionCount; ++i) {
    if (bits >> i & 1) s.options.*zymbo::kEntryOptions[i].flag = true;
  }
  return s;
}

}  // namespace fuzz
