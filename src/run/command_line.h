// Reads the command line into RunOptions and the list of input listings.
#pragma once

#include <string>
#include <vector>

#include "run/options.h"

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
  std::vector<InputListing> listings;
};

// Cuts the note, upper-cases the rest and reads the options, stopping at
// the first problem as the run does. `line` is build_command_line()'s text. `date_stamp` fills in
// $d$ and $D$.
ParsedCommandLine parse_command_line(std::string line, const std::string& date_stamp);

}  // namespace zymbo
