#include "listing/block_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "listing/kinds.h"
#include "listing/scan_ops.h"
#include "text/bytes.h"
#include "text/cpu.h"
#include "text/text.h"

namespace zymbo {

namespace {

using scan::copy_fixed;
using scan::copy_upper_n;

// A line longer than this goes to the piecewise reader; one that grows past
// kLongLine without a line feed is fed to it as it arrives.
constexpr size_t kFastLine = 256;
constexpr size_t kLongLine = kReadBlock / 2;
// The widest of the fixed-size copies below: a description is copied as
// 128 bytes whatever its length (64 when cut), a comment line as 64, so a
// load may run that far past the end of the block.
constexpr size_t kWidestCopy = 128;
static_assert(kWidestCopy + 32 <= kScanSlack, "a load past the block leaves the reader's buffer");
// Room one whole line may take in the output buffer, the stores that run
// past its end included: the name twice with its blanks, the quotes, the
// description and its copy's overrun.
constexpr size_t kMaxLineOut = 4 * kFastLine;
static_assert(kMaxLineOut >=
              2 * (kFastLine + 1) + 4 + kFastLine + 2 + kWidestCopy + 32 + kNameField);
static_assert(kMaxLineOut <= kReserveRoom, "a line's room needs a write of its own");

// A name that is the line's bytes upper-cased.
template <class Ops>
struct PlainName {
  const char* p;
  size_t size;
  char* emit(char* w) const {
    copy_upper_n<Ops>(w, p, size);
    return w + size;
  }
};

// A name of at most 16 bytes made once, in a register, and stored twice.
template <class Ops>
struct ShortName {
  typename Ops::V16 v;
  size_t size;
  char* emit(char* w) const {
    Ops::store16(w, v);
    return w + size;
  }
};

// How a DD or CD name field squeezes, planned from a bit mask of its
// spaces. The usual shapes ("NAME    EXT", "NAME.EXT    ", "README      ")
// are a run, the dot and a run; others go through the byte-wise walk.
struct FieldPlan {
  unsigned first;   // the first run p[0..first), then the dot
  unsigned ext_at;  // then the run p[ext_at..ext_at + ext)
  unsigned ext;
  bool usual;

  // From the bit masks of the field's spaces (not none) and dots. Without
  // a branch on the field's shape (one name in twenty has no extension):
  // a field with nothing after its first space has an empty second run at
  // its end.
  FieldPlan(unsigned spaces, unsigned dots) {
    constexpr unsigned kEnd = 1u << kNameField;
    const unsigned stops = spaces | kEnd;
    first = static_cast<unsigned>(std::countr_zero(stops));
    const unsigned after = ~spaces & (kEnd - 1) & ~((2u << first) - 1);
    ext_at = static_cast<unsigned>(std::countr_zero(after | kEnd));
    ext = static_cast<unsigned>(std::countr_zero(stops >> ext_at));
    // The first space turns into the dot unless it starts the field or
    // follows a dot; one run after it is the usual shape.
    const bool dot_before = (dots << 1) >> first & 1;
    usual = (first != 0) & !dot_before & ((after >> (ext_at + ext)) == 0);
  }
  size_t size() const { return first + 1 + ext; }
};

// A squeezed name of any other shape: the field walked into a buffer,
// then the rest of the name.
template <class Ops>
struct SqueezedName {
  const char* rest;
  size_t rest_size;
  size_t field_size;
  char field[48];  // room for whole stores
  size_t size;

  SqueezedName(const char* p, const char* q, const FieldPlan& plan)
      : rest(p + kNameField), rest_size(static_cast<size_t>(q - rest)) {
    if (plan.usual) {
      field_size = plan.first;
      memcpy(field, p, plan.first);
      field[field_size++] = '.';
      memcpy(field + field_size, p + plan.ext_at, plan.ext);
      field_size += plan.ext;
    } else {
      field_size = squeeze_walk(field, p, kNameField);
    }
    size = field_size + rest_size;
  }

  char* emit(char* w) const {
    copy_upper_n<Ops>(w, field, field_size);
    w += field_size;
    copy_upper_n<Ops>(w, rest, rest_size);
    return w + rest_size;
  }
};

// put_head's places for the block reader: straight into the output
// buffer, with fixed-size stores.
template <class Ops, class Name>
struct BufferSink {
  char* w;
  const Name& n;
  void name() { w = n.emit(w); }
  void blanks(size_t count) {
    Ops::blanks16(w);
    w += count;
  }
  void put(char c) { *w++ = c; }
  void text(const char* t) {
    memcpy(w, t, 4);  // the quotes field
    w += strlen(t);
  }
};

template <class Ops, bool Description, class Name>
inline char* put_entry(char* w, const Name& name, const char* d, size_t d_size,
                       const EntryShape& s) {
  BufferSink<Ops, Name> sink{w, name};
  put_head(sink, name.size, s);
  w = sink.w;
  if constexpr (Description) {
    if (!s.suppress_truncation) {
      copy_fixed<Ops, 64>(w, d, d_size);  // at most 40 bytes
    } else {
      copy_fixed<Ops, kWidestCopy>(w, d, d_size);
    }
    w += d_size;
  }
  w[0] = '\r';
  w[1] = '\n';
  return w + 2;
}

// A line of under 16 bytes, of a kind whose name ends at its first blank:
// the whole line is one 16-byte load, its fields found from one mask of its
// blanks without a loop or a branch, the description stored whole. A list
// of short lines is all such per-line work. Chosen in the line loop, not in
// convert_line, which then keeps its registers for the usual lines.
constexpr size_t kTinyLine = 16;

// An empty or comment line p[0..n): copied with /CC, else nothing.
template <class Ops>
inline char* put_comment(const char* p, size_t n, const EntryShape& s, char* w) {
  if (s.copy_comments) {
    copy_fixed<Ops, 64>(w, p, n);
    w += n;
    w[0] = '\r';
    w[1] = '\n';
    w += 2;
  }
  return w;
}

template <class Ops, size_t K>
inline char* convert_tiny(const char* p, size_t n, const EntryShape& s, char* w) {
  constexpr const KindRules& R = kKinds[K];
  static_assert(!R.name_field);
  if (n == 0 || is_comment_start(*p)) return put_comment<Ops>(p, n, s, w);
  // The first blank, or non-blank, at or after column `from` (at most n),
  // or n: the bit for n stops the search before the bytes past the line.
  const unsigned end = 1u << n;
  const unsigned blanks = Ops::blank_bits16(p);
  const unsigned others = ~blanks;
  auto blank_from = [&](unsigned from) {
    return static_cast<unsigned>(std::countr_zero((blanks | end) >> from << from));
  };
  auto other_from = [&](unsigned from) {
    return static_cast<unsigned>(std::countr_zero((others | end) >> from << from));
  };
  const unsigned q = blank_from(0);
  if (q == 0) return w;  // began with a tab: no name, no entry
  unsigned d = q;
  if constexpr (R.description) {
    for (int i = 0; i < R.skipped_fields; ++i) d = blank_from(other_from(d));
    d = other_from(d);
  }
  // The head as put_head writes it, without a branch on the options: the
  // name padded with blanks to 16 bytes holds its own blank and the /COL
  // columns; a store that is not wanted is written over by the next.
  const typename Ops::V16 name = Ops::pad16(Ops::upper16(p), q);
  const size_t width = std::max<size_t>(q, s.columns ? kNameField : 0) + 1;
  Ops::store16(w, name);
  w += width;
  Ops::store16(w, name);
  w += s.suppress_duplicate ? 0 : width;
  memcpy(w, "' ' ", 4);
  w += s.suppress_quotes ? 0 : 4;
  if constexpr (R.description) {
    Ops::store16(w, Ops::load16(p + d));  // under 16 bytes: no cut
    w += n - d;
  }
  w[0] = '\r';
  w[1] = '\n';
  return w + 2;
}

// Converts one whole line p[0..e) that holds no CR, at most kFastLine
// bytes, into the output buffer at w; returns the end of what it wrote.
template <class Ops, size_t K>
inline char* convert_line(const char* p, const char* e, const EntryShape& s, char* w) {
  constexpr const KindRules& R = kKinds[K];
  const size_t n = static_cast<size_t>(e - p);
  if (n == 0 || is_comment_start(*p)) return put_comment<Ops>(p, n, s, w);
  // The blanks of the first 64 bytes as a mask answer the field searches
  // of a usual line; a search that runs past them goes on byte-wise.
  // (Without a branch: lines of a usual listing are as often longer than
  // 64 bytes as shorter.)
  const uint64_t in_line = ((uint64_t{1} << (n & 63)) - 1) | (0 - uint64_t{n >= 64});
  const uint64_t blanks = Ops::blanks64(p) & in_line;
  auto find = [&](size_t from, uint64_t mask, auto scan) -> const char* {
    if (from < 64) {
      if (uint64_t m = mask >> from << from) return p + std::countr_zero(m);
      if (n <= 64) return e;
      from = 64;
    }
    return scan(p + from, e);
  };
  auto blank_from = [&](const char* at) {
    return find(static_cast<size_t>(at - p), blanks, scan::find_blank<Ops>);
  };
  auto other_from = [&](const char* at) {
    return find(static_cast<size_t>(at - p), ~blanks & in_line, scan::skip_blanks<Ops>);
  };
  const char* q;  // the end of the name
  if constexpr (R.name_field) {
    q = blank_from(p + std::min(n, kNameField));
  } else {
    q = blank_from(p);
    if (q == p) return w;  // began with a tab: no name, no entry
  }
  const char* d = q;
  size_t d_size = 0;
  if constexpr (R.description) {
    for (int i = 0; i < R.skipped_fields; ++i) d = blank_from(other_from(d));
    d = other_from(d);
    d_size = static_cast<size_t>(e - d);
    if (!s.suppress_truncation && d_size > kShortDescription) d_size = kShortDescription;
  }
  size_t name_size = static_cast<size_t>(q - p);
  if (R.name_field && q < e) {
    const typename Ops::Field field = Ops::field16(p);
    const unsigned spaces = field.spaces & ((1u << kNameField) - 1);
    if (spaces != 0) {
      FieldPlan plan(spaces, field.dots);
      if (plan.usual && name_size == kNameField) {
        ShortName<Ops> name{Ops::dotted16(p, field.upper, plan.first, plan.ext_at), plan.size()};
        return put_entry<Ops, R.description>(w, name, d, d_size, s);
      }
      return put_entry<Ops, R.description>(w, SqueezedName<Ops>(p, q, plan), d, d_size, s);
    }
  }
  if (name_size <= 16) {
    return put_entry<Ops, R.description>(w, ShortName<Ops>{Ops::upper16(p), name_size}, d, d_size,
                                         s);
  }
  return put_entry<Ops, R.description>(w, PlainName<Ops>{p, name_size}, d, d_size, s);
}

// The hot loop reads a block in pieces of this many bytes.
constexpr size_t kPiece = 4096;

// The entry for the lowest line feed in `lf` of the chunk at offset `at`.
inline uint32_t line_feed(uint32_t at, uint64_t lf, uint64_t after_cr) {
  const unsigned bit = static_cast<unsigned>(std::countr_zero(lf));
  return (at + bit) << 1 | static_cast<uint32_t>(after_cr >> (bit & 63) & 1);
}

// What the scan of a piece found. Its line feeds are flattened into
// offsets (`line_feeds`) first: one predictable loop over them instead of a
// branch per chunk and line. Each is its offset times two, plus one when a
// CR stands right before it (dropped with it).
struct Piece {
  const char* end;
  size_t count;     // line feeds
  uint64_t subs;    // not 0 when a chunk may hold a SUB
  uint64_t strays;  // not 0 when a CR stands anywhere else
};

// Scans the piece from `p` to at most kPiece bytes on, in a block that ends
// at `e`, 64 bytes a step: its line feeds, CRs and SUBs as bit masks.
// `cr_carry`: the chunk before ended in a CR. `line_feeds` has room for
// kPiece and two more, written past the last.
template <class Ops>
[[gnu::always_inline]] inline Piece scan_piece(const char* const p, const char* const e,
                                               uint64_t& cr_carry, uint32_t* line_feeds) {
  const char* const end = p + std::min(kPiece, static_cast<size_t>(e - p));
  size_t count = 0;
  uint64_t subs = 0, strays = 0;
  for (const char* c = p; c < end; c += 64) {
    uint64_t lf, cr;
    Ops::line_masks(c, lf, cr);
    subs |= Ops::subs(c);
    const size_t left = static_cast<size_t>(e - c);
    if (left < 64) {
      const uint64_t in_block = (uint64_t{1} << left) - 1;
      lf &= in_block;
      cr &= in_block;
    }
    uint64_t stray = cr & ~(lf >> 1);
    const uint64_t after_cr = (cr << 1) | cr_carry;  // the byte before is a CR
    cr_carry = cr >> 63;
    if ((stray >> 63) && left > 64 && c[64] == '\n') stray &= ~(uint64_t{1} << 63);
    strays |= stray;
    const uint32_t at = static_cast<uint32_t>(c - p);
    uint32_t* out_at = line_feeds + count;
    if constexpr (Ops::kPopcount) {
      // Two at once whatever the count (a chunk of a usual listing holds one
      // or two); the extra ones are overwritten.
      const size_t n = static_cast<size_t>(std::popcount(lf));
      for (int i = 0; i < 2; ++i) {
        out_at[i] = line_feed(at, lf, after_cr);
        lf &= lf - 1;
      }
      for (size_t i = 2; i < n; ++i) {
        out_at[i] = line_feed(at, lf, after_cr);
        lf &= lf - 1;
      }
      count += n;
    } else {
      for (; lf; lf &= lf - 1) line_feeds[count++] = line_feed(at, lf, after_cr);
    }
  }
  return {end, count, subs, strays};
}

// Where the entries go: straight into the writer's buffer at `w`, a line's
// room reserved ahead; a long line goes to the piecewise reader.
struct Emit {
  DosWriter& out;
  PiecewiseReader& piecewise;
  char* w;
  char* const limit;  // past it, the next line might not fit

  Emit(DosWriter& o, PiecewiseReader& pw)
      : out(o),
        piecewise(pw),
        w(o.reserve(kMaxLineOut)),
        limit(o.buf.get() + kWriteBlock + kReserveRoom - kMaxLineOut) {}
  void long_line(const char* line, const char* lf_at) {
    out.commit(w);
    piecewise.feed(line, static_cast<size_t>(lf_at - line));
    piecewise.end();
    w = out.reserve(kMaxLineOut);
  }
  void done() { out.commit(w); }
};

// Writes the entries of the lines that end at the `count` line feeds of
// the piece at `p`, the first from `line` on; returns the start of the line
// after the last.
template <class Ops, size_t K>
[[gnu::always_inline]] inline const char* emit_piece(const char* const p,
                                                     const uint32_t* line_feeds, size_t count,
                                                     const char* line, const EntryShape& s,
                                                     Emit& to) {
  for (size_t i = 0; i < count; ++i) {
    const char* const lf_at = p + (line_feeds[i] >> 1);
    const char* const end = lf_at - (line_feeds[i] & 1);
    const size_t n = static_cast<size_t>(end - line);
    if (n <= kFastLine) {
      if constexpr (!kKinds[K].name_field) {
        to.w = n < kTinyLine ? convert_tiny<Ops, K>(line, n, s, to.w)
                             : convert_line<Ops, K>(line, end, s, to.w);
      } else {
        to.w = convert_line<Ops, K>(line, end, s, to.w);
      }
      if (to.w > to.limit) {
        to.out.commit(to.w);
        to.w = to.out.reserve(kMaxLineOut);
      }
    } else {
      to.long_line(line, lf_at);
    }
    line = lf_at + 1;
  }
  return line;
}

// Converts the whole lines of `block`, from its start on, a piece at a
// time; returns the start of the first line it did not reach the end of.
// A piece that holds a SUB has the input cut there (cut_at_sub) and is read
// again; one with any CR not right before a line feed has the CRs squeezed
// out of the rest of the block (squeeze_crs), which is read again from the
// line it was on: each such line would otherwise go to the piecewise
// reader, and squeezing every block costs a file without them a third more.
template <class Ops, size_t K>
[[gnu::always_inline]] inline const char* convert_whole_lines(DosReader& in,
                                                              std::string_view& block,
                                                              const EntryShape& s, Emit& to,
                                                              uint32_t* line_feeds) {
  const char* e = block.data() + block.size();
  const char* line = block.data();
  uint64_t cr_carry = 0;  // the last chunk ended in a CR
  for (const char* p = line; p < e;) {
    const uint64_t carry_at_piece = cr_carry;
    const Piece piece = scan_piece<Ops>(p, e, cr_carry, line_feeds);
    // The bytes past the block that a last chunk reads may hold a SUB
    // too: the cut looks only inside.
    if (piece.subs != 0) {
      block = in.cut_at_sub(p);
      if (block.data() + block.size() != e) {
        e = block.data() + block.size();
        cr_carry = carry_at_piece;
        continue;
      }
    }
    if (piece.strays != 0) {
      // Nothing from `line` on is converted yet: squeeze and start over
      // there. No CR is left in the block, so this happens once.
      block = in.squeeze_crs(line);
      e = block.data() + block.size();
      cr_carry = 0;
      p = line;
      continue;
    }
    line = emit_piece<Ops, K>(p, line_feeds, piece.count, line, s, to);
    p = piece.end;
  }
  return line;
}

// The hot loop: a block at a time, each whole line converted in the
// output buffer; a line longer than kLongLine is fed to the piecewise
// reader as it arrives, a partial shorter one read on for its rest.
template <class Ops, size_t K>
inline void convert_lines(DosReader& in, const EntryShape& shape, DosWriter& out,
                          PiecewiseReader& piecewise) {
  // A copy of its own: the bytes stored through char pointers could be the
  // caller's, so every test of an option would read it again from memory.
  const EntryShape s = shape;
  bool in_piecewise = false;        // a long line is being fed to the piecewise reader
  uint32_t line_feeds[kPiece + 2];  // of a piece (Piece)
  for (std::string_view block = in.block(); !block.empty(); block = in.block()) {
    if (in_piecewise) {
      block = in.cut_at_sub(block.data());
      const char* lf = find_byte(block.data(), block.size(), '\n');
      const size_t part = lf ? static_cast<size_t>(lf - block.data()) : block.size();
      piecewise.feed(block.data(), part);
      if (!lf) {
        in.consume(block.size());
        if (out.error) return;
        continue;
      }
      piecewise.end();
      in_piecewise = false;
      in.consume(part + 1);
      block.remove_prefix(part + 1);
    }
    Emit to(out, piecewise);
    const char* const line = convert_whole_lines<Ops, K>(in, block, s, to, line_feeds);
    to.done();
    const size_t used = static_cast<size_t>(line - block.data());
    const size_t rest = block.size() - used;
    in.consume(used);
    if (out.error) return;
    if (rest == 0) continue;
    // A partial line: read on for the rest of it, unless it is long.
    if (rest >= kLongLine) {
      piecewise.feed(line, rest);
      in.consume(rest);
      in_piecewise = true;
    } else if (!in.read_on()) {
      // The input ended inside a line: it is finished as at a line feed.
      // (The read moved the unread bytes to the front of the buffer.)
      std::string_view last = in.unread();
      piecewise.feed(last.data(), last.size());
      in.consume(last.size());
      in_piecewise = true;
      break;
    }
  }
  if (in_piecewise) piecewise.finish();
}

using StreamFn = void (*)(DosReader&, const EntryShape&, DosWriter&, PiecewiseReader&);

template <size_t K>
void lines_word(DosReader& in, const EntryShape& s, DosWriter& out, PiecewiseReader& pw) {
  convert_lines<scan::WordOps, K>(in, s, out, pw);
}

#ifdef ZYMBO_X86_SCAN
template <size_t K>
void lines_sse2(DosReader& in, const EntryShape& s, DosWriter& out, PiecewiseReader& pw) {
  convert_lines<scan::Sse2Ops, K>(in, s, out, pw);
}
// Built for AVX2 whatever the build's flags; taken only on a processor that
// has it. Everything inside is inlined into it, so all of it is AVX2 code.
template <size_t K>
[[gnu::target("avx2,popcnt,bmi,bmi2"), gnu::flatten]] void lines_avx2(DosReader& in,
                                                                      const EntryShape& s,
                                                                      DosWriter& out,
                                                                      PiecewiseReader& pw) {
  convert_lines<scan::Avx2Ops, K>(in, s, out, pw);
}
#endif

// One converter for each kind and scan width, chosen once per stream.
template <size_t... K>
StreamFn pick(size_t kind, ScanWidth width, std::index_sequence<K...>) {
  StreamFn word[] = {lines_word<K>...};
#ifdef ZYMBO_X86_SCAN
  StreamFn sse2[] = {lines_sse2<K>...};
  StreamFn avx2[] = {lines_avx2<K>...};
  if (width == ScanWidth::kAvx2) return avx2[kind];
  if (width == ScanWidth::kSse2) return sse2[kind];
#endif
  (void)width;
  return word[kind];
}

size_t kind_index(ListingKind kind) {
  return static_cast<size_t>(&rules_of(kind) - kKinds);
}

}  // namespace

void convert_blocks(DosReader& in, ListingKind kind, const EntryShape& shape, DosWriter& out,
                    PiecewiseReader& piecewise) {
  StreamFn convert =
      pick(kind_index(kind), scan_width(), std::make_index_sequence<std::size(kKinds)>());
  convert(in, shape, out, piecewise);
}

}  // namespace zymbo
