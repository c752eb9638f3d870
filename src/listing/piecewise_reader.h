// The piecewise reader: one line fed in pieces as they arrive, CRs and all.
// It takes the lines that the block reader leaves (CRs inside, longer than
// a block) and serves as the check of one reader against the other. The
// description is written as it comes and a long name is kept in a
// NameStore, so no line costs more than bounded memory.
//
// Calling sequence, for each line: feed() its pieces (none holds a line
// feed), then end() at its line feed; at the end of the input, finish().
#pragma once

#include <cstddef>

#include "host/dos_stream.h"
#include "listing/entry_line.h"
#include "listing/kinds.h"
#include "listing/name_store.h"

namespace zymbo {

class PiecewiseReader {
 public:
  PiecewiseReader(const KindRules& rules, const EntryShape& shape, DosWriter& out)
      : r_(rules), s_(shape), out_(out) {}

  // Feeds p[0..n), which holds no line feed and may hold CRs.
  [[gnu::noinline]] void feed(const char* p, size_t n);
  // The line ended at a line feed.
  [[gnu::noinline]] void end();
  // The input ended: a last line without a line feed is finished as at
  // one; CRs alone after the last line feed make no line.
  void finish() {
    if (!line_start_) end();
  }

 private:
  enum State { kName, kBlanks, kField, kDescription, kRest };

  void end_name();
  void open_entry();
  void description(const char* p, size_t n);

  const KindRules& r_;
  const EntryShape& s_;
  DosWriter& out_;
  NameStore name_;
  State state_ = kName;
  int fields_left_ = 0;  // fields still to skip before the description
  bool line_start_ = true;
  bool comment_ = false;
  bool open_ = false;   // the head is written
  size_t written_ = 0;  // description bytes written
};

// Every line of `in` to the reader, to the end of the input. Stops early
// once `out` has failed.
void convert_pieces(DosReader& in, DosWriter& out, PiecewiseReader& piecewise);

}  // namespace zymbo
