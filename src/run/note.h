// The note line: /N= or /NG= at the end of the command line.
#pragma once

#include <ctime>
#include <string>

#include "core/options.h"
#include "host/dos_stream.h"

namespace zymbo {

// How much longer a date is than the $d$ it replaces.
constexpr size_t kDateGrowth = 7;

// Finds the note option in the rebuilt command line (before upper-casing),
// cuts the line there and fills note, note_present and note_gap.
void cut_note(std::string& command_line, RunOptions& options, const std::string& date_stamp);

// True when the note in the rebuilt command line holds $d$ or $D$: only
// then is the clock read.
bool note_wants_date(const std::string& command_line);

// The local date of `now` as MM/DD/YYYY.
std::string make_date_stamp(std::time_t now);

// The note and, with /NG=, a line holding ";".
void write_note_line(DosWriter& out, const RunOptions& options);

}  // namespace zymbo
