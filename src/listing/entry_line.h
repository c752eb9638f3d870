// The entry line, the format both readers write: the name once or twice
// (each padded to 12 columns with /COL), the quotes field, the description
// (cut at 40 characters unless /ST), CR LF; and the squeeze that turns a
// DOS name field into a name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/options.h"
#include "listing/kinds.h"

namespace zymbo {

// The run's options that shape the entries, under their RunOptions names,
// in a small value the hot loop can keep in registers.
struct EntryShape {
  bool suppress_duplicate, columns, suppress_quotes, suppress_truncation, copy_comments;
  explicit EntryShape(const RunOptions& o)
      : suppress_duplicate(o.suppress_duplicate),
        columns(o.columns),
        suppress_quotes(o.suppress_quotes),
        suppress_truncation(o.suppress_truncation),
        copy_comments(o.copy_comments) {}
};

// The head of an entry, for both readers: the name once or twice, each
// padded to 12 columns with /COL and followed by a blank, then the quotes
// field. `out` places the name (name()), blanks, one byte and a text.
template <class Sink>
inline void put_head(Sink& out, size_t name_size, const EntryShape& s) {
  for (int i = 0; i < (s.suppress_duplicate ? 1 : 2); ++i) {
    out.name();
    // No blanks for a long name, rather than a branch on the name's length
    // that the processor would often guess wrong.
    if (s.columns) out.blanks(kNameField - std::min(name_size, kNameField));
    out.put(' ');
  }
  if (!s.suppress_quotes) out.text("' ' ");
}

// Turns a 12-column DOS name field such as "COMMAND  COM" into
// "COMMAND.COM": the first space becomes a dot, other spaces go.
void squeeze_name(std::string& name);

// The same walk over src[0..n) into dst (which may be src); returns the
// squeezed length.
size_t squeeze_walk(char* dst, const char* src, size_t n);

}  // namespace zymbo
