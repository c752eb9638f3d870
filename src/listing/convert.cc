#include "listing/convert.h"

#include <string>

#include "host/dos_path.h"
#include "host/file.h"
#include "run/messages.h"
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

// Field positions of a file line.
enum State { kName, kAfterName, kField, kBeforeDescription, kDescription };

struct EntryWriter {
  const RunOptions& o;
  ListingKind kind;
  DosWriter& out;
  std::string name;
  bool open = false;   // the name part of this line's entry is written
  size_t written = 0;  // description characters written

  void write_name_once() {
    out.write_raw(name);
    if (o.columns && name.size() < kNameField) {
      out.write_raw("            ", kNameField - name.size());
    }
    out.put(' ');
  }
  void open_entry() {
    write_name_once();
    if (!o.suppress_duplicate) write_name_once();
    if (!o.suppress_quotes) out.write_raw("' ' ", 4);
    open = true;
  }
  // Description text, written as it is read so that a long one costs no memory.
  void description(const char* p, size_t n) {
    if (!open) {
      if (name.empty()) return;  // a line that began with a tab: no entry
      open_entry();
    }
    if (!o.suppress_truncation) {
      size_t room = kShortDescription - written;
      if (n > room) n = room;
    }
    out.write_raw(p, n);
    written += n;
  }
  void end_line() {
    if (!open && !name.empty()) open_entry();
    if (open) out.end_line();
    name.clear();
    open = false;
    written = 0;
  }
};

}  // namespace

void convert_stream(DosReader& in, ListingKind kind, const RunOptions& o, DosWriter& out) {
  EntryWriter entry{o, kind, out, {}, false, 0};
  const bool fb = kind == ListingKind::FB;
  const bool columns_name = kind == ListingKind::DD || kind == ListingKind::CD;
  const bool copy = o.copy_comments;
  State state = kName;
  bool line_start = true;
  bool comment = false;

  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    const char* p = block.data();
    const char* const e = p + block.size();
    while (p < e) {
      if (line_start) {
        line_start = false;
        if (*p == '\n') {  // an empty line is a comment line
          if (copy) out.end_line();
          line_start = true;
          ++p;
          continue;
        }
        comment = is_comment_start(*p);
      }
      const char* lf = nullptr;
      if (comment || state == kDescription || (state != kName && kind == ListingKind::DD)) {
        // The rest of the line is copied, cut or skipped as a whole.
        lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(e - p)));
        const char* stop = lf ? lf : e;
        if (comment) {
          if (copy) out.write_raw(p, static_cast<size_t>(stop - p));
        } else if (kind != ListingKind::DD) {
          entry.description(p, static_cast<size_t>(stop - p));
        }
        p = stop;
        if (!lf) break;
      } else {
        char c = *p;
        if (c != '\n') {
          ++p;
          switch (state) {
            case kName:
              if (!is_blank(c)) {
                entry.name += upper_ascii(c);
              } else if (!columns_name) {
                state = kAfterName;
              } else if (entry.name.size() < kNameField) {
                entry.name += c;  // a blank inside the name field
              } else {
                squeeze_name(entry.name);
                state = kind == ListingKind::DD ? kAfterName : kBeforeDescription;
              }
              break;
            case kAfterName:
              if (!is_blank(c)) {
                if (fb) {
                  entry.description(&c, 1);
                  state = kDescription;
                } else {
                  state = kField;
                }
              }
              break;
            case kField:
              if (is_blank(c)) state = kBeforeDescription;
              break;
            case kBeforeDescription:
              if (!is_blank(c)) {
                entry.description(&c, 1);
                state = kDescription;
              }
              break;
            case kDescription:
              break;  // handled above
          }
          continue;
        }
      }
      // *p is the line feed that ends the line.
      ++p;
      if (comment) {
        if (copy) out.end_line();
        comment = false;
      } else {
        entry.end_line();
      }
      state = kName;
      line_start = true;
    }
    in.consume(block.size());
    if (out.error) return;
  }
  // The last line, when the input ended without a line feed.
  if (comment) {
    if (copy) out.end_line();
  } else if (!line_start) {
    entry.end_line();
  }
}

void convert_listing(const InputListing& listing, const RunOptions& options, DosWriter& out) {
  if (listing.name == "$") {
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
  DosReader in(fd);
  convert_stream(in, listing.kind, options, out);
  int read_error = in.error;
  close_fd(fd);
  if (read_error) report_file_error(listing.name, 4, kAccessDenied);
}

}  // namespace zymbo
