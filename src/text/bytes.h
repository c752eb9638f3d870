// Word-at-a-time byte scans for the listing reader's hot loop: eight bytes
// per step instead of one. Callers guarantee readable bytes past the end of
// a range (kScanSlack of them); results are clamped to the range.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(_WIN32) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace zymbo {

// How far the fast code may read or write past the end of the bytes it
// serves, and so the slack every buffer it works in keeps past its end:
// its widest fixed-size copy (a description's 128 bytes, see the block
// reader) and one 32-byte store of a copy loop's last step. Fixed sizes
// instead of exact ones spare the hot loop a branch on every length.
constexpr size_t kScanSlack = 160;

namespace bytes {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store(char* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}
// High bit set in the lowest byte equal to c (bits above it may be wrong).
inline uint64_t equal(uint64_t v, unsigned char c) {
  uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
// High bit set in every byte equal to c, exactly (no borrow between bytes).
inline uint64_t equal_exact(uint64_t v, unsigned char c) {
  uint64_t x = v ^ (kOnes * c);
  uint64_t nonzero = (((x & ~kHighs) + ~kHighs) | x) & kHighs;
  return nonzero ^ kHighs;
}
// One bit per byte (bit i for byte i) from the high bits of `mask`.
inline unsigned gather(uint64_t mask) {
  return static_cast<unsigned>(((mask >> 7) * 0x0102040810204080ull) >> 56);
}
// The index of the byte of the lowest high bit set in `mask`.
inline size_t first(uint64_t mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}
// v with its bytes a-z upper-cased.
inline uint64_t upper(uint64_t v) {
  uint64_t low7 = v & ~kHighs;
  uint64_t from_a = low7 + kOnes * (0x80 - 'a');
  uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
  uint64_t lower = from_a & ~past_z & ~v & kHighs;
  return v - (lower >> 2);
}

}  // namespace bytes

// The first byte c in p[0..n), or null; the program's every search for one
// byte. The C library's memchr, but on Windows, whose C runtime may look a
// byte at a time (wine's does: the SUB search of a large listing's reads
// took a quarter of a run there), 32 bytes a step with the SSE2 that every
// x86-64 processor has.
inline const char* find_byte(const char* p, size_t n, char c) {
#if defined(_WIN32) && defined(__x86_64__)
  const __m128i want = _mm_set1_epi8(c);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), want);
    const __m128i b =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), want);
    if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
  }
  for (; i < n; ++i) {
    if (p[i] == c) return p + i;
  }
  return nullptr;
#else
  return static_cast<const char*>(memchr(p, c, n));
#endif
}

inline char* find_byte(char* p, size_t n, char c) {
  return const_cast<char*>(find_byte(static_cast<const char*>(p), n, c));
}

// The first blank (space or tab) or CR in [p, e), or e.
inline const char* find_blank_or_cr(const char* p, const char* e) {
  for (; p < e; p += 8) {
    uint64_t v = bytes::load(p);
    uint64_t m = bytes::equal(v, ' ') | bytes::equal(v, '\t') | bytes::equal(v, '\r');
    if (m) {
      const char* hit = p + bytes::first(m);
      return hit < e ? hit : e;
    }
  }
  return e;
}

// Copies n bytes from src to dst upper-casing a-z; may write up to seven
// bytes past dst + n.
inline void copy_upper(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; i += 8) bytes::store(dst + i, bytes::upper(bytes::load(src + i)));
}

}  // namespace zymbo
