#include "run/note.h"

#include <algorithm>
#include <cstdio>
#include <utility>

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

namespace {

// Puts the date in for each $d$ or $D$, in place. The character right after
// a replaced $d$ is copied as it is, so "$d$$d$" replaces only the first. A
// CR or SUB would break the PD file's lines (a SUB ends it for every later
// run), so they are left out; with them out of the way a CR marks where a
// date goes, and the dates are put in from the end backwards.
void put_dates(std::string& note, const std::string& date_stamp) {
  const size_t size = note.size();
  size_t kept = 0;
  size_t dates = 0;
  auto copy = [&note, &kept](char c) {
    if (c != '\r' && c != '\x1a') note[kept++] = c;
  };
  for (size_t i = 0; i < size;) {
    if (match_prefix(note, i, "$d$") || match_prefix(note, i, "$D$")) {
      note[kept++] = '\r';
      ++dates;
      i += 3;
      if (i == size) break;
    }
    copy(note[i++]);
  }
  if (date_stamp.empty()) {
    kept = size_t(std::remove(note.begin(), note.begin() + kept, '\r') - note.begin());
    note.resize(kept);
    return;
  }
  // Backwards, each character moves right or stays: none is overwritten
  // before it is read.
  const size_t grown = kept - dates + dates * date_stamp.size();
  if (grown > kept) note.resize(grown);
  for (size_t from = kept, to = grown; from > 0;) {
    char c = note[--from];
    if (c == '\r') {
      to -= date_stamp.size();
      std::copy(date_stamp.begin(), date_stamp.end(), note.begin() + to);
    } else {
      note[--to] = c;
    }
  }
  note.resize(grown);
}

}  // namespace

void cut_note(std::string& line, RunOptions& options, const std::string& date_stamp) {
  NoteOption found = find_note(line);
  if (found.pos == std::string::npos) return;
  options.note_present = true;
  options.note_gap = found.gap;
  // A long note and a long list of options are not held twice: the longer
  // part keeps the line's buffer, and only the shorter one is copied.
  const size_t text = found.pos + found.len;
  std::string& note = options.note;
  if (line.size() - text > found.pos) {
    std::string options_part = line.substr(0, found.pos);
    note = std::move(line);
    note.erase(0, text);
    line = std::move(options_part);
  } else {
    note.assign(line, text);
    line.resize(found.pos);
  }
  put_dates(note, date_stamp);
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
