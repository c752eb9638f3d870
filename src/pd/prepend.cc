#include "pd/prepend.h"

#include "text/text.h"

namespace zymbo {

void copy_leading_comments(DosReader& pd, const RunOptions& o, DosWriter& out) {
  const bool plus_rule = o.note_present && o.note.compare(0, 2, ";+") == 0;
  // Each line is judged by its first two characters and then streamed, so
  // a long comment line costs no memory.
  while (pd.ensure(1)) {
    char first = pd.buf[pd.pos];
    if (first == '\n') {
      out.end_line();
      pd.consume(1);
      continue;
    }
    if (!is_comment_start(first)) return;
    if (plus_rule && first == ';' && pd.ensure(2) && pd.buf[pd.pos + 1] == '+') return;
    for (std::string_view block = pd.available();; block = pd.available()) {
      if (block.empty()) {  // a last comment line without a line feed
        out.end_line();
        return;
      }
      const char* lf = static_cast<const char*>(memchr(block.data(), '\n', block.size()));
      size_t run = lf ? static_cast<size_t>(lf - block.data()) : block.size();
      out.write_raw(block.data(), run);
      if (lf) {
        out.end_line();
        pd.consume(run + 1);
        break;
      }
      pd.consume(run);
      if (out.error) return;
    }
    if (out.error) return;
  }
}

void copy_rest_of_pd(DosReader& pd, DosWriter& out) {
  copy_text(pd, out);
}

}  // namespace zymbo
