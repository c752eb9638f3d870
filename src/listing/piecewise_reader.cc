#include "listing/piecewise_reader.h"

#include <algorithm>
#include <cstring>

#include "text/bytes.h"
#include "text/text.h"

namespace zymbo {

namespace {

// put_head's places for the piecewise reader: the stream writer.
struct StreamSink {
  DosWriter& out;
  NameStore& name_store;
  void name() { name_store.write_to(out); }
  // put_head asks for at most kNameField blanks, the literal's length.
  void blanks(size_t n) { out.write_raw("            ", n); }
  void put(char c) { out.put(c); }
  void text(const char* t) { out.write_raw(t, strlen(t)); }
};

}  // namespace

void PiecewiseReader::feed(const char* p, size_t n) {
  const char* const e = p + n;
  while (p < e) {
    if (line_start_) {
      if (*p == '\r') {
        ++p;
        continue;
      }
      line_start_ = false;
      comment_ = is_comment_start(*p);
    }
    if (comment_) {
      if (s_.copy_comments) write_without_cr(out_, p, static_cast<size_t>(e - p));
      return;
    }
    switch (state_) {
      case kName:
        if (r_.name_field && name_.size() < kNameField) {
          // Inside the name field a blank belongs to the name.
          char c = *p++;
          if (c != '\r') name_.add(upper_ascii(c));
        } else {
          const char* q = find_blank_or_cr(p, e);
          name_.add_upper(p, static_cast<size_t>(q - p));
          p = q;
          if (p < e) {
            if (*p != '\r') end_name();
            ++p;
          }
        }
        break;
      case kBlanks:
        while (p < e && (is_blank(*p) || *p == '\r')) ++p;
        if (p == e) return;
        if (fields_left_ > 0) {
          --fields_left_;
          state_ = kField;
        } else {
          state_ = kDescription;
        }
        break;
      case kField:
        while (p < e && !is_blank(*p)) ++p;  // CRs go with the field
        if (p < e) state_ = kBlanks;
        break;
      case kDescription:
        description(p, static_cast<size_t>(e - p));
        return;
      case kRest:
        return;
    }
  }
}

void PiecewiseReader::end_name() {
  if (r_.name_field) name_.squeeze_field();
  fields_left_ = r_.skipped_fields;
  state_ = r_.description ? kBlanks : kRest;
}

void PiecewiseReader::open_entry() {
  StreamSink sink{out_, name_};
  put_head(sink, name_.size(), s_);
  open_ = true;
}

void PiecewiseReader::description(const char* p, size_t n) {
  if (!open_) {
    if (name_.empty()) {  // a line that began with a tab: no entry
      state_ = kRest;
      return;
    }
    open_entry();
  }
  while (n > 0) {
    if (!s_.suppress_truncation && written_ == kShortDescription) return;
    const char* cr = find_byte(p, n, '\r');
    size_t run = cr ? static_cast<size_t>(cr - p) : n;
    size_t take = run;
    if (!s_.suppress_truncation) take = std::min(take, kShortDescription - written_);
    out_.write_raw(p, take);
    written_ += take;
    if (!cr) return;
    p = cr + 1;
    n -= run + 1;
  }
}

void PiecewiseReader::end() {
  if (line_start_ || comment_) {
    if (s_.copy_comments) out_.end_line();  // an empty line, or the comment's end
  } else {
    if (!open_ && !name_.empty()) open_entry();
    if (open_) out_.end_line();
  }
  name_.clear();
  state_ = kName;
  line_start_ = true;
  comment_ = open_ = false;
  written_ = 0;
}

void convert_pieces(DosReader& in, DosWriter& out, PiecewiseReader& piecewise) {
  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    const char* p = block.data();
    const char* const e = p + block.size();
    while (const char* lf = find_byte(p, static_cast<size_t>(e - p), '\n')) {
      piecewise.feed(p, static_cast<size_t>(lf - p));
      piecewise.end();
      p = lf + 1;
    }
    piecewise.feed(p, static_cast<size_t>(e - p));
    in.consume(block.size());
    if (out.error) return;
  }
  piecewise.finish();
}

}  // namespace zymbo
