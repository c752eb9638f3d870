#include "pd/prepend.h"

#include "text/text.h"

namespace zymbo {

namespace {

// The line's character at index 1 once its CRs are dropped (the one at 0 is
// no CR), or 0 when the input ends first. CRs that would fill the buffer
// stand before text, which the reader's check refuses anyway.
char second_char(DosReader& pd) {
  size_t i = 1;
  while (pd.ensure(i + 1) && pd.unread()[i] == '\r') ++i;
  return pd.ensure(i + 1) ? pd.unread()[i] : 0;
}

}  // namespace

void copy_leading_comments(DosReader& pd, const RunOptions& o, DosWriter& out) {
  const bool plus_rule = o.note_present && o.note.compare(0, 2, ";+") == 0;
  // Each line is judged by its first two characters, CRs aside, and then
  // streamed, so a long comment line costs no memory. The reader keeps its
  // CRs; those that open a line go here, the others in the copy.
  while (!out.error) {
    while (pd.ensure(1) && pd.unread()[0] == '\r') pd.consume(1);
    if (!pd.ensure(1)) return;
    char first = pd.unread()[0];
    if (first == '\n') {
      out.end_line();
      pd.consume(1);
      continue;
    }
    if (!is_comment_start(first)) return;
    if (plus_rule && first == ';' && second_char(pd) == '+') return;
    copy_line(pd, out);
  }
}

void copy_rest_of_pd(DosReader& pd, DosWriter& out) {
  copy_text(pd, out);
}

}  // namespace zymbo
