#include "listing/convert.h"

#include <errno.h>

#include <algorithm>
#include <bit>
#include <string>

#include "host/dos_path.h"
#include "host/file.h"
#include "run/messages.h"
#include "text/bytes.h"
#include "text/text.h"

namespace zymbo {

void squeeze_name(std::string& name) {
  size_t out = 0;
  bool dotted = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c != ' ') {
      name[out++] = c;
    } else if (out != 0 && !dotted && name[out - 1] != '.') {
      name[out++] = '.';
      dotted = true;
    }
  }
  name.resize(out);
}

namespace {

constexpr size_t kNameField = 12;  // DD and CD name columns
constexpr size_t kShortDescription = 40;
// A line longer than this is read in pieces by the character state machine
// instead of whole from the buffer.
constexpr size_t kLongLine = kReadBlock / 2;

const char kBlanks[kNameField + 1] = "            ";

// Writes the name part of an entry: the name once or twice, padded with
// /COL, then the quotes field.
struct EntryFormat {
  const RunOptions& o;

  size_t max_size(size_t name_size) const { return 2 * (std::max(name_size, kNameField) + 1) + 4; }
  // `name` is already upper-cased (and squeezed).
  void write_head(DosWriter& out, const char* name, size_t n) const {
    out.write_raw(name, n);
    if (o.columns && n < kNameField) out.write_raw(kBlanks, kNameField - n);
    out.put(' ');
    if (!o.suppress_duplicate) {
      out.write_raw(name, n);
      if (o.columns && n < kNameField) out.write_raw(kBlanks, kNameField - n);
      out.put(' ');
    }
    if (!o.suppress_quotes) out.write_raw("' ' ", 4);
  }
};

// One file line read a character at a time: for lines longer than the
// buffer, which arrive in pieces. The description is written as it comes,
// so a long one costs no memory.
class LineMachine {
 public:
  LineMachine(ListingKind kind, const RunOptions& o, DosWriter& out)
      : kind_(kind), o_(o), out_(out), format_{o} {}

  // Feeds p[0..n), which holds no line feed and may hold CRs.
  void feed(const char* p, size_t n) {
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
      if (comment_ || state_ == kDescription || (state_ != kName && kind_ == ListingKind::DD)) {
        // The rest of the line is copied, cut or skipped as a whole.
        if (comment_) {
          if (o_.copy_comments) write_without_cr(out_, p, static_cast<size_t>(e - p));
        } else if (kind_ != ListingKind::DD) {
          description(p, static_cast<size_t>(e - p));
        }
        return;
      }
      step(*p++);
    }
  }

  // The input ended: a last line without a line feed is finished as at
  // one; CRs alone after the last line feed make no line.
  void finish() {
    if (!line_start_) end();
  }

  // The line ended at a line feed.
  void end() {
    if (line_start_) {
      if (o_.copy_comments) out_.end_line();  // an empty line
    } else if (comment_) {
      if (o_.copy_comments) out_.end_line();
    } else {
      if (!open_ && !name_.empty()) open_entry();
      if (open_) out_.end_line();
    }
    name_.clear();
    open_ = false;
    written_ = 0;
    state_ = kName;
    line_start_ = true;
    comment_ = false;
  }

 private:
  enum State { kName, kAfterName, kField, kBeforeDescription, kDescription };

  void step(char c) {
    if (c == '\r') return;
    switch (state_) {
      case kName:
        if (!is_blank(c)) {
          name_ += upper_ascii(c);
        } else if (kind_ == ListingKind::FB || kind_ == ListingKind::FL) {
          state_ = kAfterName;
        } else if (name_.size() < kNameField) {
          name_ += c;  // a blank inside the name field
        } else {
          squeeze_name(name_);
          state_ = kind_ == ListingKind::DD ? kAfterName : kBeforeDescription;
        }
        break;
      case kAfterName:
        if (is_blank(c)) break;
        if (kind_ == ListingKind::FB) {
          description(&c, 1);
          state_ = kDescription;
        } else {
          state_ = kField;
        }
        break;
      case kField:
        if (is_blank(c)) state_ = kBeforeDescription;
        break;
      case kBeforeDescription:
        if (!is_blank(c)) {
          description(&c, 1);
          state_ = kDescription;
        }
        break;
      case kDescription:
        break;
    }
  }

  void open_entry() {
    format_.write_head(out_, name_.data(), name_.size());
    open_ = true;
  }

  void description(const char* p, size_t n) {
    if (!open_) {
      if (name_.empty()) return;  // a line that began with a tab: no entry
      open_entry();
    }
    while (n > 0) {
      if (!o_.suppress_truncation && written_ == kShortDescription) return;
      const char* cr = static_cast<const char*>(memchr(p, '\r', n));
      size_t run = cr ? static_cast<size_t>(cr - p) : n;
      size_t take = run;
      if (!o_.suppress_truncation) take = std::min(take, kShortDescription - written_);
      out_.write_raw(p, take);
      written_ += take;
      if (!cr) return;
      p = cr + 1;
      n -= run + 1;
    }
  }

  const ListingKind kind_;
  const RunOptions& o_;
  DosWriter& out_;
  const EntryFormat format_;
  std::string name_;
  State state_ = kName;
  bool line_start_ = true;
  bool comment_ = false;
  bool open_ = false;
  size_t written_ = 0;
};

// Writes the squeezed, upper-cased name of a DD or CD line to w: the
// 12-column field p[0..12) and the rest of the name up to q, which holds
// no blank. Returns the end of what it wrote. The usual shapes
// ("NAME    EXT ", "NAME.EXT    ", a word from column 13 on) are copied in
// runs found from a bit mask of the field's spaces; others a byte at a time.
char* squeeze_field(char* w, const char* p, const char* q) {
  const char* const field_end = p + kNameField;
  const unsigned spaces = bytes::gather(bytes::equal_exact(bytes::load(p), ' ')) |
                          bytes::gather(bytes::equal_exact(bytes::load(p + 4), ' ')) << 4;
  const unsigned all = (1u << kNameField) - 1;
  unsigned first = static_cast<unsigned>(std::countr_zero(spaces));  // 12 when none
  if (spaces == 0 || first == 0 || p[first - 1] == '.') {
    // No space, or one that does not turn into the dot: the general walk.
    char* const name = w;
    bool dotted = false;
    for (const char* s = p; s < field_end; ++s) {
      char c = *s;
      if (c != ' ') {
        *w++ = upper_ascii(c);
      } else if (w != name && !dotted && w[-1] != '.') {
        *w++ = '.';
        dotted = true;
      }
    }
  } else {
    // The first space becomes the dot; the non-spaces after it must form
    // one run (the extension) for the quick copy.
    unsigned after = ~spaces & all & ~((2u << first) - 1);
    unsigned run_start = after ? static_cast<unsigned>(std::countr_zero(after)) : kNameField;
    unsigned run_end = run_start;
    while (run_end < kNameField && !(spaces >> run_end & 1)) ++run_end;
    copy_upper(w, p, first);
    w += first;
    *w++ = '.';
    if ((after >> run_end) == 0) {
      copy_upper(w, p + run_start, run_end - run_start);
      w += run_end - run_start;
    } else {
      for (const char* s = p + first + 1; s < field_end; ++s) {
        if (*s != ' ') *w++ = upper_ascii(*s);
      }
    }
  }
  copy_upper(w, field_end, static_cast<size_t>(q - field_end));
  return w + (q - field_end);
}

// Converts one whole line p[0..n) from the buffer straight into the output
// buffer: the common case. Returns false, having written nothing, when a CR
// stands where it would change the fields; the caller then feeds the line
// to the state machine, which drops CRs one by one.
bool convert_line(const char* p, size_t n, ListingKind kind, const RunOptions& o,
                  const EntryFormat& format, DosWriter& out) {
  if (n > 0 && p[0] == '\r') return false;
  if (n == 0 || is_comment_start(p[0])) {
    if (o.copy_comments) {
      write_without_cr(out, p, n);
      out.end_line();
    }
    return true;
  }
  const char* const e = p + n;
  const char* q;  // end of the name
  bool squeeze = false;
  if (kind == ListingKind::FB || kind == ListingKind::FL) {
    q = find_blank_or_cr(p, e);
    if (q < e && *q == '\r') return false;
    if (q == p) return true;  // began with a tab: no name, no entry
  } else {
    // The 12-column field keeps its blanks; past it a blank ends the name.
    const char* field = p + std::min(n, kNameField);
    if (has_cr(p, field)) return false;
    q = find_blank_or_cr(field, e);
    if (q < e && *q == '\r') return false;
    squeeze = q < e;
  }

  const char* d = e;  // the description
  if (kind == ListingKind::FB || (kind == ListingKind::CD && squeeze)) {
    d = q;
  } else if (kind == ListingKind::FL) {
    d = skip_blanks(q, e);
    if (d < e && *d == '\r') return false;
    d = find_blank_or_cr(d, e);
    if (d < e && *d == '\r') return false;
  }
  d = skip_blanks(d, e);
  size_t desc = static_cast<size_t>(e - d);
  if (!o.suppress_truncation) desc = std::min(desc, kShortDescription);
  if (has_cr(d, d + desc)) return false;

  size_t raw = static_cast<size_t>(q - p);
  char* w = out.reserve(format.max_size(raw) + desc + 2);
  if (!w) {  // larger than the whole output buffer: piece by piece
    std::string name(p, raw);
    for (char& c : name) c = upper_ascii(c);
    if (squeeze) squeeze_name(name);
    format.write_head(out, name.data(), name.size());
    out.write_raw(d, desc);
    out.end_line();
    return true;
  }
  // A plain name is made twice from the input rather than copied: reading
  // back bytes just written in pieces stalls the processor. A squeezed one
  // is made once, as squeezing costs more than the stall.
  char* const name = w;
  if (squeeze) {
    w = squeeze_field(w, p, q);
  } else {
    copy_upper(w, p, raw);
    w += raw;
  }
  const size_t len = static_cast<size_t>(w - name);
  auto pad = [&](char* w) {
    if (o.columns && len < kNameField) {
      memcpy(w, kBlanks, kNameField);  // a fixed-size copy; the excess is overwritten
      w += kNameField - len;
    }
    *w++ = ' ';
    return w;
  };
  w = pad(w);
  if (!o.suppress_duplicate) {
    if (squeeze) {
      memcpy(w, name, len);
    } else {
      copy_upper(w, p, raw);
    }
    w = pad(w + len);
  }
  if (!o.suppress_quotes) {
    memcpy(w, "' ' ", 4);
    w += 4;
  }
  if (desc <= kShortDescription) {
    memcpy(w, d, kShortDescription);  // a fixed-size copy; the slack takes the excess
  } else {
    memcpy(w, d, desc);
  }
  w += desc;
  *w++ = '\r';
  *w++ = '\n';
  out.commit(w);
  return true;
}

}  // namespace

void convert_stream(DosReader& in, ListingKind kind, const RunOptions& o, DosWriter& out,
                    ConvertPath path) {
  
  const EntryFormat format{o};
  LineMachine machine(kind, o, out);
  const bool whole_lines = path == ConvertPath::kWholeLines;
  bool in_machine = false;  // a long line is being fed to the machine

  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    const char* p = block.data();
    const char* const e = p + block.size();
    while (p < e) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(e - p)));
      if (!lf) {
        // A partial line: read on for the rest of it, unless it is long.
        if (!in_machine && whole_lines && static_cast<size_t>(e - p) < kLongLine) break;
        machine.feed(p, static_cast<size_t>(e - p));
        in_machine = true;
        p = e;
        break;
      }
      size_t n = static_cast<size_t>(lf - p);
      if (in_machine || !whole_lines ||
          !convert_line(p, n - (n > 0 && lf[-1] == '\r'), kind, o, format, out)) {
        machine.feed(p, n);
        machine.end();
        in_machine = false;
      }
      p = lf + 1;
    }
    in.consume(static_cast<size_t>(p - block.data()));
    if (out.error) return;
    if (p < e && !in.fill()) {
      // The input ended inside a line: it is finished as at a line feed.
      // (The fill moved the unread bytes to the front of the buffer.)
      std::string_view rest = in.available_unread();
      machine.feed(rest.data(), rest.size());
      in.consume(rest.size());
      in_machine = true;
      break;
    }
  }
  if (in_machine) machine.finish();
}

namespace {

// A listing that is the file being written (tempfile.xxx, or the file
// standard output was sent to) would be read as it grows, without end.
void refuse_output_as_listing(int fd, const std::string& name, const DosWriter& out) {
  FileInfo in_info, out_info;
  if (fstat_fd(fd, &in_info) == 0 && fstat_fd(out.fd, &out_info) == 0 && out_info.is_regular &&
      in_info.dev == out_info.dev && in_info.ino == out_info.ino) {
    fail("Error with " + name + ", a listing can't be the file being written.\n");
  }
}

}  // namespace

void convert_listing(const InputListing& listing, const RunOptions& options, DosWriter& out) {
  if (listing.name == "$") {
    refuse_output_as_listing(0, "standard input", out);
    DosReader& in = stdin_reader();
    convert_stream(in, listing.kind, options, out);
    if (in.error) report_file_error("standard input", 4, kAccessDenied);
    return;
  }
  DosLookup found = lookup_dos_path(listing.name);
  int fd = found.code == 0 ? open_read(found.host_path) : -ENOENT;
  if (fd < 0) {
    fail("Unexpected error opening " + listing.name + ", errno = " + std::to_string(-fd) + "\n");
  }
  refuse_output_as_listing(fd, listing.name, out);
  DosReader in(fd, CrMode::kKeep);
  convert_stream(in, listing.kind, options, out);
  int read_error = in.error;
  close_fd(fd);
  if (read_error) report_file_error(listing.name, 4, kAccessDenied);
}

}  // namespace zymbo
