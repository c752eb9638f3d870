// The byte operations of the reader's hot loop, once for each scan width:
// the line feeds and CRs of a 64-byte chunk as bit masks (and whether it
// holds a SUB), the blanks of a
// window, and fixed-size copies that may write past the bytes they copy.
// Loads and stores may run past the bytes they serve, by at most
// kScanSlack (text/bytes.h), which every buffer they work in keeps.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "text/bytes.h"

#if defined(__x86_64__)
#define ZYMBO_X86_SCAN 1
#include <immintrin.h>
#endif

namespace zymbo::scan {

// Eight bytes a word, for any processor.
struct WordOps {
  static constexpr unsigned kWidth = 8;     // bytes per blank window
  static constexpr unsigned kStore = 8;     // bytes per fixed-size store
  static constexpr bool kPopcount = false;  // a bit count is one instruction

  static unsigned equal8(uint64_t v, unsigned char c) {
    return bytes::gather(bytes::equal_exact(v, c));
  }
  // Bit i set where p[i] is a line feed (lf) or a CR (cr), for i < 64.
  static void line_masks(const char* p, uint64_t& lf, uint64_t& cr) {
    lf = cr = 0;
    for (unsigned i = 0; i < 8; ++i) {
      uint64_t v = bytes::load(p + 8 * i);
      lf |= uint64_t{equal8(v, '\n')} << (8 * i);
      cr |= uint64_t{equal8(v, '\r')} << (8 * i);
    }
  }
  // Not zero when p[0..64) holds a SUB (0x1a); which byte is not told.
  static uint64_t subs(const char* p) {
    uint64_t any = 0;
    for (unsigned i = 0; i < 8; ++i) any |= bytes::equal_exact(bytes::load(p + 8 * i), 0x1a);
    return any;
  }
  // Bit i set where p[i] is a space or a tab, for i < kWidth.
  static unsigned blanks(const char* p) {
    uint64_t v = bytes::load(p);
    return bytes::gather(bytes::equal_exact(v, ' ') | bytes::equal_exact(v, '\t'));
  }
  // Bit i set where p[i] is a space or a tab, for i < 64.
  static uint64_t blanks64(const char* p) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 8; ++i) m |= uint64_t{blanks(p + 8 * i)} << (8 * i);
    return m;
  }
  static void copy(char* d, const char* s) { memcpy(d, s, kStore); }
  static void upper(char* d, const char* s) { bytes::store(d, bytes::upper(bytes::load(s))); }
  static void blanks16(char* d) { memcpy(d, "                ", 16); }

  // Sixteen bytes upper-cased, held for storing more than once.
  struct V16 {
    char b[16];
  };
  static V16 upper16(const char* s) {
    V16 v;
    upper(v.b, s);
    upper(v.b + 8, s + 8);
    return v;
  }
  static void store16(char* d, const V16& v) { memcpy(d, v.b, 16); }
  static V16 load16(const char* s) {
    V16 v;
    memcpy(v.b, s, 16);
    return v;
  }
  // Bit i set where p[i] is a space or a tab, for i < 16.
  static unsigned blank_bits16(const char* p) { return blanks(p) | blanks(p + 8) << 8; }
  // v with its bytes from n on (0 < n <= 16) made blanks.
  static V16 pad16(V16 v, unsigned n) {
    for (unsigned i = n; i < 16; ++i) v.b[i] = ' ';
    return v;
  }
  // The first 16 bytes of a line: where its spaces and dots are, and the
  // bytes upper-cased.
  struct Field {
    unsigned spaces, dots;
    V16 upper;
  };
  static Field field16(const char* p) {
    uint64_t a = bytes::load(p), b = bytes::load(p + 8);
    return {equal8(a, ' ') | equal8(b, ' ') << 8, equal8(a, '.') | equal8(b, '.') << 8, upper16(p)};
  }
  // A 12-column field p[0..12) squeezed in its usual shape: p[0..first),
  // a dot, then p[ext_at..) upper-cased; bytes past the name are garbage.
  // `upper` is field16(p).upper.
  static V16 dotted16(const char* p, const V16& field_upper, unsigned first, unsigned ext_at) {
    char t[48];
    memcpy(t, field_upper.b, 16);
    t[first] = '.';
    upper(t + first + 1, p + ext_at);
    upper(t + first + 9, p + ext_at + 8);
    V16 v;
    memcpy(v.b, t, 16);
    return v;
  }
};

#ifdef ZYMBO_X86_SCAN

// The bytes the vector paths compare with, each repeated 32 times.
enum Splat { kLf, kCr, kSub, kSpace, kTab, kDot, kBelowA, kAboveZ, kCaseBit, kSplats };

struct alignas(32) SplatTable {
  char b[kSplats][32];
};

constexpr SplatTable make_splats() {
  constexpr char kBytes[kSplats] = {'\n', '\r', 0x1a, ' ', '\t', '.', 'a' - 1, 'z' + 1, 0x20};
  SplatTable t{};
  for (int i = 0; i < kSplats; ++i) {
    for (char& c : t.b[i]) c = kBytes[i];
  }
  return t;
}

// Writable on purpose, and never written: a compiler that knows these
// values builds each one afresh (three instructions) at every use in the
// hot loop, once per line; read from memory, each is one operand.
inline SplatTable g_splats = make_splats();

inline __m128i splat128(Splat s) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(g_splats.b[s]));
}

inline __m128i upper128(__m128i v) {
  // Signed compares: bytes from 0x80 up are below 'a' and stay.
  __m128i from_a = _mm_cmpgt_epi8(v, splat128(kBelowA));
  __m128i to_z = _mm_cmpgt_epi8(splat128(kAboveZ), v);
  return _mm_sub_epi8(v, _mm_and_si128(_mm_and_si128(from_a, to_z), splat128(kCaseBit)));
}

// Read from byte 16 - n: bytes 0..n) are 0, those from n on all ones (past)
// or a blank (blanks).
struct PadTable {
  char past[32];
  char blanks[32];
};

constexpr PadTable make_pad() {
  PadTable t{};
  for (int i = 16; i < 32; ++i) t.past[i] = static_cast<char>(0xff), t.blanks[i] = ' ';
  return t;
}

inline constexpr PadTable kPad = make_pad();

// Sixteen bytes a compare: every x86-64 processor.
struct Sse2Ops {
  static constexpr unsigned kWidth = 16;
  static constexpr unsigned kStore = 16;
  static constexpr bool kPopcount = false;

  static __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static unsigned equal(__m128i v, Splat c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, splat128(c))));
  }
  static void line_masks(const char* p, uint64_t& lf, uint64_t& cr) {
    lf = cr = 0;
    for (unsigned i = 0; i < 4; ++i) {
      __m128i v = load(p + 16 * i);
      lf |= uint64_t{equal(v, kLf)} << (16 * i);
      cr |= uint64_t{equal(v, kCr)} << (16 * i);
    }
  }
  static uint64_t subs(const char* p) {
    const __m128i sub = splat128(kSub);
    __m128i any = _mm_cmpeq_epi8(load(p), sub);
    for (unsigned i = 1; i < 4; ++i) any = _mm_or_si128(any, _mm_cmpeq_epi8(load(p + 16 * i), sub));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  }
  static unsigned blanks(const char* p) {
    __m128i v = load(p);
    return equal(v, kSpace) | equal(v, kTab);
  }
  static uint64_t blanks64(const char* p) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 4; ++i) m |= uint64_t{blanks(p + 16 * i)} << (16 * i);
    return m;
  }
  static void copy(char* d, const char* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), load(s));
  }
  static void upper(char* d, const char* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), upper128(load(s)));
  }
  static void blanks16(char* d) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), splat128(kSpace));
  }

  using V16 = __m128i;
  static V16 upper16(const char* s) { return upper128(load(s)); }
  static void store16(char* d, V16 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
  static V16 load16(const char* s) { return load(s); }
  static unsigned blank_bits16(const char* p) { return blanks(p); }
  static V16 pad16(V16 v, unsigned n) {
    const __m128i past = load(kPad.past + 16 - n);
    return _mm_or_si128(_mm_andnot_si128(past, v), load(kPad.blanks + 16 - n));
  }
  struct Field {
    unsigned spaces, dots;
    V16 upper;
  };
  static Field field16(const char* p) {
    __m128i v = load(p);
    return {equal(v, kSpace), equal(v, kDot), upper128(v)};
  }
  static V16 dotted16(const char* p, V16 field_upper, unsigned first, unsigned ext_at) {
    // No byte shuffle before SSSE3: the pieces meet in memory.
    alignas(16) char t[48];
    store16(t, field_upper);
    t[first] = '.';
    upper(t + first + 1, p + ext_at);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  }
};

// Thirty-two bytes a compare, on processors that have AVX2 (and POPCNT,
// BMI1 and BMI2, which every one of them has).
struct Avx2Ops {
  static constexpr unsigned kWidth = 32;
  static constexpr unsigned kStore = 32;
  static constexpr bool kPopcount = true;

  [[gnu::target("avx2")]] static __m256i load(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::target("avx2")]] static __m256i splat(Splat s) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(g_splats.b[s]));
  }
  [[gnu::target("avx2")]] static unsigned equal(__m256i v, Splat c) {
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, splat(c))));
  }
  [[gnu::target("avx2")]] static void line_masks(const char* p, uint64_t& lf, uint64_t& cr) {
    __m256i a = load(p);
    __m256i b = load(p + 32);
    lf = equal(a, kLf) | uint64_t{equal(b, kLf)} << 32;
    cr = equal(a, kCr) | uint64_t{equal(b, kCr)} << 32;
  }
  [[gnu::target("avx2")]] static uint64_t subs(const char* p) {
    const __m256i sub = splat(kSub);
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(load(p), sub), _mm256_cmpeq_epi8(load(p + 32), sub))));
  }
  [[gnu::target("avx2")]] static unsigned blanks(const char* p) {
    __m256i v = load(p);
    return equal(v, kSpace) | equal(v, kTab);
  }
  [[gnu::target("avx2")]] static uint64_t blanks64(const char* p) {
    return blanks(p) | uint64_t{blanks(p + 32)} << 32;
  }
  [[gnu::target("avx2")]] static void copy(char* d, const char* s) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), load(s));
  }
  [[gnu::target("avx2")]] static void upper(char* d, const char* s) {
    __m256i v = load(s);
    __m256i from_a = _mm256_cmpgt_epi8(v, splat(kBelowA));
    __m256i to_z = _mm256_cmpgt_epi8(splat(kAboveZ), v);
    __m256i lower = _mm256_and_si256(_mm256_and_si256(from_a, to_z), splat(kCaseBit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_sub_epi8(v, lower));
  }
  static void blanks16(char* d) { Sse2Ops::blanks16(d); }

  using V16 = __m128i;
  using Field = Sse2Ops::Field;
  static V16 upper16(const char* s) { return Sse2Ops::upper16(s); }
  static void store16(char* d, V16 v) { Sse2Ops::store16(d, v); }
  static V16 load16(const char* s) { return Sse2Ops::load16(s); }
  static unsigned blank_bits16(const char* p) { return Sse2Ops::blank_bits16(p); }
  static V16 pad16(V16 v, unsigned n) { return Sse2Ops::pad16(v, n); }
  static Field field16(const char* p) { return Sse2Ops::field16(p); }
  // The field's own bytes moved into place with a byte shuffle: byte i
  // takes upper[i] before the dot and upper[ext_at + i - first - 1] after it.
  [[gnu::target("avx2")]] static V16 dotted16(const char*, V16 upper, unsigned first,
                                              unsigned ext_at) {
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i at = _mm_set1_epi8(static_cast<char>(first));
    const __m128i after = _mm_cmpgt_epi8(iota, at);
    const __m128i dot = _mm_cmpeq_epi8(iota, at);
    __m128i index = _mm_add_epi8(
        iota, _mm_and_si128(after, _mm_set1_epi8(static_cast<char>(ext_at - first - 1))));
    index = _mm_or_si128(index, _mm_and_si128(dot, _mm_set1_epi8(static_cast<char>(0x80))));
    return _mm_or_si128(_mm_shuffle_epi8(upper, index), _mm_and_si128(dot, splat128(kDot)));
  }
};

#endif  // ZYMBO_X86_SCAN

// The first blank in [p, e), or e.
template <class Ops>
inline const char* find_blank(const char* p, const char* e) {
  for (; p < e; p += Ops::kWidth) {
    if (unsigned m = Ops::blanks(p)) {
      const char* hit = p + std::countr_zero(m);
      return hit < e ? hit : e;
    }
  }
  return e;
}

// The first byte in [p, e) that is not a blank, or e.
template <class Ops>
inline const char* skip_blanks(const char* p, const char* e) {
  constexpr unsigned kAll = Ops::kWidth == 32 ? ~0u : (1u << Ops::kWidth) - 1;
  for (; p < e; p += Ops::kWidth) {
    if (unsigned m = ~Ops::blanks(p) & kAll) {
      const char* hit = p + std::countr_zero(m);
      return hit < e ? hit : e;
    }
  }
  return e;
}

// n bytes from s to d, in whole stores.
template <class Ops>
inline void copy_n(char* d, const char* s, size_t n) {
  for (size_t i = 0; i < n; i += Ops::kStore) Ops::copy(d + i, s + i);
}

// The same for n up to `Fixed` bytes as a fixed number of stores, with no
// branch on n; longer runs go on in a loop.
template <class Ops, size_t Fixed>
inline void copy_fixed(char* d, const char* s, size_t n) {
  for (size_t i = 0; i < Fixed; i += Ops::kStore) Ops::copy(d + i, s + i);
  for (size_t i = Fixed; i < n; i += Ops::kStore) Ops::copy(d + i, s + i);
}

// n bytes from s to d upper-casing a-z, in whole stores.
template <class Ops>
inline void copy_upper_n(char* d, const char* s, size_t n) {
  for (size_t i = 0; i < n; i += Ops::kStore) Ops::upper(d + i, s + i);
}

}  // namespace zymbo::scan
