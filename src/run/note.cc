#include "run/note.h"

#include <cstdio>
#include <ctime>

#include "text/text.h"

namespace zymbo {

void cut_note(std::string& line, RunOptions& options, const std::string& date_stamp) {
  static const char* const kForms[] = {"/n=", "/N=", "/ng=", "/NG="};
  for (size_t pos = 0; pos < line.size(); ++pos) {
    for (int form = 0; form < 4; ++form) {
      size_t len = match_prefix(line, pos, kForms[form]);
      if (len == 0) continue;
      options.note_present = true;
      options.note_gap = form >= 2;
      // The character right after a replaced $d$ is copied as it is, so
      // "$d$$d$" replaces only the first. A CR or SUB would break the PD
      // file's lines (a SUB ends it for every later run), so they are left
      // out.
      std::string& note = options.note;
      size_t i = pos + len;
      auto copy = [&note](char c) {
        if (c != '\r' && c != '\x1a') note += c;
      };
      while (i < line.size()) {
        if (match_prefix(line, i, "$d$") || match_prefix(line, i, "$D$")) {
          note += date_stamp;
          i += 3;
          if (i == line.size()) break;
        }
        copy(line[i++]);
      }
      line.resize(pos);
      return;
    }
  }
}

std::string make_date_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900);
  return buf;
}

void write_note_line(DosWriter& out, const RunOptions& options) {
  if (!options.note_present) return;
  out.write_text(options.note);
  out.end_line();
  if (options.note_gap) {
    out.put(';');
    out.end_line();
  }
}

}  // namespace zymbo
