// Reads the command line into RunOptions and the list of input listings.
//
// The command line is held once: the listings are not copied out of it but
// read from it again, one at a time, so that a run naming a great many
// listings costs no more memory than its own arguments do.
//
//   std::string line = build_command_line(argc, argv);
//   ParsedCommandLine cl = parse_command_line(std::move(line), date_stamp);
//   size_t pos = 0;
//   InputListing listing;
//   while (next_listing(cl, &pos, &listing)) ...
#pragma once

#include <string>

#include "core/options.h"

namespace zymbo {

// The arguments after the program name, each followed by one blank.
std::string build_command_line(int argc, const char* const* argv);

// kHelpOnStdout and kVersion are --help and --version, each only as the one
// word of the command line.
enum class ParseResult { kOk, kShortHelp, kFullHelp, kMessage, kHelpOnStdout, kVersion };

struct ParsedCommandLine {
  ParseResult result = ParseResult::kOk;
  std::string message;  // with kMessage
  RunOptions options;
  std::string line;  // the options, upper-cased, the note cut off
};

// Cuts the note, upper-cases the rest and reads the options, stopping at
// the first problem as the run does. `line` is build_command_line()'s text.
// `date_stamp` fills in $d$ and $D$.
ParsedCommandLine parse_command_line(std::string line, const std::string& date_stamp);

// The listing at or after `*pos` of a command line read with kOk, in
// command-line order; moves `*pos` past it. False after the last one.
bool next_listing(const ParsedCommandLine& cl, size_t* pos, InputListing* listing);

}  // namespace zymbo
