#include "run/note.h"

#include <cstdio>

#include "host/clock.h"
#include "text/text.h"

namespace zymbo {

namespace {

struct NoteOption {
  size_t pos = std::string::npos;  // of its '/'; npos when there is none
  size_t len = 0;
  bool gap = false;
};

// The first position where one of the four forms begins is the note option.
NoteOption find_note(const std::string& line) {
  static const char* const kForms[] = {"/n=", "/N=", "/ng=", "/NG="};
  for (size_t pos = 0; pos < line.size(); ++pos) {
    for (int form = 0; form < 4; ++form) {
      if (size_t len = match_prefix(line, pos, kForms[form])) return {pos, len, form >= 2};
    }
  }
  return {};
}

}  // namespace

bool note_wants_date(const std::string& line) {
  NoteOption found = find_note(line);
  if (found.pos == std::string::npos) return false;
  // With no replacement before it every position is tested, so the first
  // $d$ or $D$ of the note text is always replaced.
  size_t text = found.pos + found.len;
  return line.find("$d$", text) != std::string::npos || line.find("$D$", text) != std::string::npos;
}

void cut_note(std::string& line, RunOptions& options, const std::string& date_stamp) {
  NoteOption found = find_note(line);
  if (found.pos == std::string::npos) return;
  options.note_present = true;
  options.note_gap = found.gap;
  // The character right after a replaced $d$ is copied as it is, so
  // "$d$$d$" replaces only the first. A CR or SUB would break the PD file's
  // lines (a SUB ends it for every later run), so they are left out.
  std::string& note = options.note;
  size_t i = found.pos + found.len;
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
  line.resize(found.pos);
}

std::string make_date_stamp(std::time_t now) {
  std::tm local = local_time(now);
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
