#include "host/dos_stream.h"

#include <algorithm>
#include <bit>

#include "host/fd_io.h"
#include "text/bytes.h"
#include "text/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zymbo {

// Both buffers keep slack past their end for word-at-a-time scans and
// copies. Neither is cleared: only bytes read or written are ever used, and
// a run on a small listing should not pay for touching the whole buffer.
DosReader::DosReader(int fd, CrMode mode, ReadCheck check)
    : buf_(new char[kReadBlock + kScanSlack]), fd_(fd), cr_mode_(mode), read_check_(check) {}

void DosReader::reset(int fd) {
  fd_ = fd;
  pos_ = end_ = searched_ = 0;
  at_end_ = sub_unchecked_ = false;
  error_ = 0;
  loss_ = LossCheck();
}

namespace {

// Bit i set where p[i] is a line feed (lf) or a CR (cr), for i < 64.
inline void line_masks(const char* p, uint64_t& lf, uint64_t& cr) {
#if defined(__SSE2__)
  lf = cr = 0;
  const __m128i lfs = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r');
  for (unsigned i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    lf |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)))} << (16 * i);
    cr |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, crs)))} << (16 * i);
  }
#else
  lf = cr = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint64_t v = bytes::load(p + 8 * i);
    lf |= uint64_t{bytes::gather(bytes::equal_exact(v, '\n'))} << (8 * i);
    cr |= uint64_t{bytes::gather(bytes::equal_exact(v, '\r'))} << (8 * i);
  }
#endif
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline void line_masks_avx2(const char* p, uint64_t& lf, uint64_t& cr) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i lfs = _mm256_set1_epi8('\n'), crs = _mm256_set1_epi8('\r');
  auto bits = [](int m) { return uint64_t{static_cast<uint32_t>(m)}; };
  lf = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lfs))) |
       bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lfs))) << 32;
  cr = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, crs))) |
       bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, crs))) << 32;
}
#endif

using LineMasks = void (*)(const char*, uint64_t&, uint64_t&);

// Stores of kStore bytes at a time for the squeeze below.
struct Store8 {
  static constexpr size_t kStore = 8;
  static void copy(char* d, const char* s) { memcpy(d, s, 8); }
};
#if defined(__SSE2__)
struct Store16 {
  static constexpr size_t kStore = 16;
  static void copy(char* d, const char* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
};
using NarrowStore = Store16;
#else
using NarrowStore = Store8;
#endif
#if defined(__x86_64__)
// One 32-byte move each: memcpy's would be split in two.
struct Store32 {
  static constexpr size_t kStore = 32;
  [[gnu::target("avx2")]] static void copy(char* d, const char* s) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  }
};
#endif

// Squeezes the CRs out of p[0..n) in place, 64 bytes a step, and returns
// the new length. The bytes between CRs are stored in whole stores from a
// copy of their chunk, which may run past them into the next chunk: that
// one is copied before any store of this one, so nothing unread is lost.
// Reads up to 128 bytes, and writes up to a store, past n.
template <LineMasks masks, class Store>
inline size_t squeeze_crs_with(char* p, size_t n) {
  auto copy = [](char* d, const char* s, size_t k) {
    for (size_t i = 0; i < k; i += Store::kStore) Store::copy(d + i, s + i);
  };
  char t[128 + 32];  // this chunk and the next, and a store's overrun
  char* w = p;
  copy(t, p, 64);
  for (size_t at = 0; at < n; at += 64) {
    copy(t + 64, p + at + 64, 64);
    uint64_t lf, cr;
    masks(t, lf, cr);
    const size_t take = std::min<size_t>(64, n - at);
    if (take < 64) cr &= (uint64_t{1} << take) - 1;
    size_t from = 0;
    for (; cr; cr &= cr - 1) {
      const size_t to = static_cast<size_t>(std::countr_zero(cr));
      copy(w, t + from, to - from);
      w += to - from;
      from = to + 1;
    }
    copy(w, t + from, take - from);
    w += take - from;
    copy(t, t + 64, 64);
  }
  return static_cast<size_t>(w - p);
}

#if defined(__x86_64__)
[[gnu::target("avx2"), gnu::flatten]] size_t squeeze_crs_avx2(char* p, size_t n) {
  return squeeze_crs_with<line_masks_avx2, Store32>(p, n);
}
#endif

// The one squeeze of CRs: of every read, unless the reader keeps them, and
// of a block where its user asks. From the first CR on, which the C
// library finds at memory speed, so a block without one costs one pass.
size_t squeeze_crs_in(char* p, size_t n) {
  char* cr = find_byte(p, n, '\r');
  if (!cr) return n;
  const size_t before = static_cast<size_t>(cr - p);
#if defined(__x86_64__)
  if (wide_scans()) return before + squeeze_crs_avx2(cr, n - before);
#endif
  return before + squeeze_crs_with<line_masks, NarrowStore>(cr, n - before);
}

}  // namespace

// What a checked reader's file holds past its SUB, read through the check
// (and the tap) into `room` (the buffer's free room behind the unread
// bytes, or a small room of its own when they fill the buffer), to the end
// of the file or the first fault; a failed read leaves its errno in error_.
void DosReader::check_past_sub(char* room, size_t size) {
  char spare[4096];
  if (size < sizeof spare) room = spare, size = sizeof spare;
  while (loss_.fault == LossCheck::kNone) {
    long n = read_fd(fd_, room, size);
    if (n <= 0) {
      if (n < 0) error_ = static_cast<int>(-n);
      return;
    }
    if (tap_) tap_(tap_context_, room, static_cast<size_t>(n));
    loss_.feed(room, static_cast<size_t>(n));
  }
}

bool DosReader::read(bool find_sub) {
  if (pos_ > 0) {
    memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    searched_ = searched_ > pos_ ? searched_ - pos_ : 0;
    pos_ = 0;
  }
  if (find_sub && searched_ < end_) {
    // What a block user left unread is searched as a read would have been.
    const size_t from = searched_;
    searched_ = end_;
    cut_at(from);
  }
  while (!at_end_ && end_ < kReadBlock) {
    char* p = buf_.get() + end_;
    long n = read_fd(fd_, p, kReadBlock - end_);
    if (n < 0) {
      error_ = static_cast<int>(-n);
      at_end_ = true;
      return false;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    size_t size = static_cast<size_t>(n);
    if (tap_) tap_(tap_context_, p, size);
    if (read_check_ == ReadCheck::kLossless) {
      loss_.feed(p, size);
      if (loss_.fault != LossCheck::kNone) {  // the file is refused: read no more
        at_end_ = true;
        return false;
      }
    }
    if (const char* sub = find_sub ? find_byte(p, size, 0x1a) : nullptr) {
      size = static_cast<size_t>(sub - p);
      at_end_ = true;  // nothing after a SUB is ever given out
      sub_unchecked_ = read_check_ == ReadCheck::kLossless;
    }
    if (cr_mode_ == CrMode::kDrop) size = squeeze_crs_in(p, size);
    if (size > 0) {
      end_ += size;
      if (find_sub) searched_ = end_;
      return true;
    }
  }
  // Once what came before the SUB is used up, as the input ends for good.
  if (at_end_ && sub_unchecked_) {
    sub_unchecked_ = false;
    check_past_sub(buf_.get() + end_, kReadBlock - end_);
  }
  return false;
}

bool DosReader::settle() {
  if (searched_ < end_) {
    const size_t from = std::max(searched_, pos_);
    searched_ = end_;
    cut_at(from);
  }
  return pos_ < end_ || fill();
}

bool DosReader::cut_at(size_t from) {
  const char* sub = find_byte(buf_.get() + from, end_ - from, 0x1a);
  if (!sub) return false;
  end_ = static_cast<size_t>(sub - buf_.get());
  at_end_ = true;
  sub_unchecked_ = read_check_ == ReadCheck::kLossless;
  return true;
}

std::string_view DosReader::cut_at_sub(const char* from) {
  cut_at(static_cast<size_t>(from - buf_.get()));
  return unread();
}

std::string_view DosReader::squeeze_crs(const char* from) {
  const size_t at = static_cast<size_t>(from - buf_.get());
  end_ = at + squeeze_crs_in(buf_.get() + at, end_ - at);
  searched_ = std::min(searched_, at);
  return unread();
}

DosWriter::DosWriter(int fd_out)
    : fd(fd_out), buf(new char[kWriteBlock + kReserveRoom + kScanSlack]) {}

void DosWriter::flush_buffer() {
  if (len > 0 && error == 0) error = write_all(fd, buf.get(), len);
  len = 0;
}

void DosWriter::flush_block() {
  if (error == 0) error = write_all(fd, buf.get(), kWriteBlock);
  memmove(buf.get(), buf.get() + kWriteBlock, len - kWriteBlock);
  len -= kWriteBlock;
}

void DosWriter::write_slow(const char* p, size_t n) {
  while (n > 0) {
    if (len == kWriteBlock) flush_buffer();
    size_t room = kWriteBlock - len;
    size_t take = n < room ? n : room;
    memcpy(buf.get() + len, p, take);
    len += take;
    p += take;
    n -= take;
  }
}

void DosWriter::write_run(const char* p, size_t n) {
  constexpr size_t kPage = 4096;
  if (n < 16 * kPage) return write_raw(p, n);
  // The buffer starts at a page of the file: topped up to the next page
  // edge, it goes out first.
  size_t top = (kPage - len % kPage) % kPage;
  write_raw(p, top);
  flush_buffer();
  size_t whole = (n - top) / kPage * kPage;
  if (error == 0) error = write_all(fd, p + top, whole);
  write_raw(p + top + whole, n - top - whole);
}

void DosWriter::write_text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    const char* lf = find_byte(p, n, '\n');
    if (!lf) {
      write_raw(p, n);
      return;
    }
    size_t run = static_cast<size_t>(lf - p);
    write_raw(p, run);
    end_line();
    p = lf + 1;
    n -= run + 1;
  }
}

bool DosWriter::flush() {
  flush_buffer();
  return error == 0;
}

void write_without_cr(DosWriter& out, const char* p, size_t n) {
  while (n > 0) {
    const char* cr = find_byte(p, n, '\r');
    size_t run = cr ? static_cast<size_t>(cr - p) : n;
    out.write_raw(p, run);
    if (!cr) return;
    p = cr + 1;
    n -= run + 1;
  }
}

namespace {

template <LineMasks masks>
inline void copy_blocks(DosReader& in, DosWriter& out) {
  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    // Lines already in DOS form (one CR, right before the LF) are copied in
    // runs as they stand. The line-end bytes of 64 at a time, as masks,
    // show the others: a CR not right before a line feed is dropped, and a
    // line feed without a CR right before it gets one. A block edge counts
    // as a byte of neither kind, which gives the same bytes.
    const char* const p = block.data();
    const size_t n = block.size();
    const char* run = p;  // the bytes from here on are not written yet
    uint64_t lf, cr, next_lf, next_cr;
    masks(p, lf, cr);        // the buffer's slack may be read past n
    uint64_t cr_before = 0;  // bit 0: the byte before the chunk is a CR
    for (size_t c = 0; c < n; c += 64) {
      const size_t left = n - c;
      if (left > 64) {
        masks(p + c + 64, next_lf, next_cr);
      } else {
        const uint64_t valid = left == 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
        lf &= valid;
        cr &= valid;
        next_lf = next_cr = 0;
      }
      if (left > 64 && left < 128) {
        const uint64_t valid = (uint64_t{1} << (left - 64)) - 1;
        next_lf &= valid;
        next_cr &= valid;
      }
      const uint64_t lf_after = lf >> 1 | next_lf << 63;
      uint64_t odd = (cr & ~lf_after) | (lf & ~(cr << 1 | cr_before));
      while (odd) {
        const char* at = p + c + static_cast<size_t>(std::countr_zero(odd));
        out.write_raw(run, static_cast<size_t>(at - run));
        if (*at == '\r') {
          run = at + 1;
        } else {
          out.put('\r');
          run = at;
        }
        odd &= odd - 1;
      }
      cr_before = cr >> 63;
      lf = next_lf;
      cr = next_cr;
    }
    out.write_run(run, static_cast<size_t>(p + n - run));
    in.consume(n);
    if (out.error) return;
  }
}

#if defined(__x86_64__)
// The masks 32 bytes a compare: the copy costs an update half as much on a
// processor with AVX2.
[[gnu::target("avx2"), gnu::flatten]] void copy_blocks_avx2(DosReader& in, DosWriter& out) {
  copy_blocks<line_masks_avx2>(in, out);
}
#endif

}  // namespace

void copy_text(DosReader& in, DosWriter& out) {
#if defined(__x86_64__)
  if (wide_scans()) return copy_blocks_avx2(in, out);
#endif
  copy_blocks<line_masks>(in, out);
}

void copy_line(DosReader& in, DosWriter& out) {
  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    const char* lf = find_byte(block.data(), block.size(), '\n');
    size_t run = lf ? static_cast<size_t>(lf - block.data()) : block.size();
    write_without_cr(out, block.data(), run);
    in.consume(run + (lf ? 1 : 0));
    if (lf || out.error) break;
  }
  out.end_line();
}

DosReader& stdin_reader() {
  static DosReader in(0, CrMode::kKeep);
  return in;
}

}  // namespace zymbo
