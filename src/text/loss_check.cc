#include "text/loss_check.h"

#include <cstring>

#include "text/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zymbo {

namespace {

constexpr char kSub = 0x1a;

// A byte the read keeps that ends no line: a run of CRs before it is lost
// from inside a line.
inline bool is_text(char c) {
  return c != '\n' && c != '\r' && c != kSub;
}

typedef signed char Block __attribute__((vector_size(16)));

inline Block load(const char* p) {
  Block b;
  memcpy(&b, p, 16);
  return b;
}

inline bool any(Block b) {
  uint64_t lo, hi;
  memcpy(&lo, &b, 8);
  memcpy(&hi, reinterpret_cast<const char*>(&b) + 8, 8);
  return (lo | hi) != 0;
}

// The first byte in [q, end) that is a SUB or text right after a CR, or
// end; q[-1] is read. Sixteen bytes a compare, four compares a step: most
// of a file passes at memory speed.
const char* find_odd_narrow(const char* q, const char* end) {
  auto odd = [](const char* at) {
    Block here = load(at), prev = load(at - 1);
    return (here == kSub) | ((prev == '\r') & (here != '\n') & (here != '\r'));
  };
  for (; end - q >= 64; q += 64) {
    if (any(odd(q) | odd(q + 16) | odd(q + 32) | odd(q + 48))) break;
  }
  for (; q < end; ++q) {
    if (*q == kSub || (q[-1] == '\r' && is_text(*q))) return q;
  }
  return end;
}

// The first text byte in [q, end), or end.
const char* find_text_narrow(const char* q, const char* end) {
  for (; end - q >= 16; q += 16) {
    Block b = load(q);
    if (any((b != '\n') & (b != '\r') & (b != kSub))) break;
  }
  for (; q < end; ++q) {
    if (is_text(*q)) return q;
  }
  return end;
}

#if defined(__x86_64__)
// The same two searches 32 bytes a compare, on a processor with AVX2: the
// check then costs an update half as much.

// The bytes of at[0..32) that are a SUB or text right after a CR.
[[gnu::target("avx2")]] inline __m256i odd_avx2(const char* at) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i ends =
      _mm256_or_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(here, cr));
  return _mm256_or_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8(kSub)),
                         _mm256_andnot_si256(ends, _mm256_cmpeq_epi8(prev, cr)));
}

[[gnu::target("avx2")]] const char* find_odd_avx2(const char* q, const char* end) {
  for (; end - q >= 64; q += 64) {
    const __m256i any = _mm256_or_si256(odd_avx2(q), odd_avx2(q + 32));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; q < end; ++q) {
    if (*q == kSub || (q[-1] == '\r' && is_text(*q))) return q;
  }
  return end;
}

[[gnu::target("avx2")]] const char* find_text_avx2(const char* q, const char* end) {
  const __m256i sub = _mm256_set1_epi8(kSub), cr = _mm256_set1_epi8('\r'),
                lf = _mm256_set1_epi8('\n');
  for (; end - q >= 32; q += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i padding =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr)),
                        _mm256_cmpeq_epi8(b, sub));
    if (_mm256_movemask_epi8(padding) != -1) break;
  }
  for (; q < end; ++q) {
    if (is_text(*q)) return q;
  }
  return end;
}
#endif

const char* find_odd(const char* q, const char* end) {
#if defined(__x86_64__)
  if (wide_scans()) return find_odd_avx2(q, end);
#endif
  return find_odd_narrow(q, end);
}

const char* find_text(const char* q, const char* end) {
#if defined(__x86_64__)
  if (wide_scans()) return find_text_avx2(q, end);
#endif
  return find_text_narrow(q, end);
}

}  // namespace

void LossCheck::feed(const char* p, size_t n) {
  const char* const end = p + n;
  const uint64_t base = offset_;
  offset_ += n;
  if (fault != kNone || n == 0) return;
  const char* q = p;
  if (!after_sub_) {
    if (cr_run_ != kNoRun) {  // the last piece ended in CRs
      while (q < end && *q == '\r') ++q;
      if (q == end) return;  // they go on
      if (is_text(*q)) return set(kLoneCr, cr_run_);
      cr_run_ = kNoRun;
    }
    // No CR stands before q here, or a line feed or SUB is at q.
    if (q < end && *q != kSub) q = find_odd(q + 1, end);
    if (q < end && *q != kSub) {  // text after CRs, which began in this piece
      const char* run = q - 1;
      while (run > p && run[-1] == '\r') --run;
      return set(kLoneCr, base + static_cast<uint64_t>(run - p));
    }
    if (q == end) {
      const char* run = end;
      while (run > p && run[-1] == '\r') --run;
      if (run < end) cr_run_ = base + static_cast<uint64_t>(run - p);
      return;
    }
    after_sub_ = true;  // at q
  }
  q = find_text(q, end);
  if (q < end) set(kDataAfterSub, base + static_cast<uint64_t>(q - p));
}

}  // namespace zymbo
