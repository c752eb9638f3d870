// The help screens: the short one for a command line that cannot be read,
// the full one of /HELP, page by page on a terminal, and the full one on
// standard output for --help.
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

extern const char kVersion[];

// Writes the short (`full` false) or the full help to standard error and
// ends the run with status 255.
[[noreturn]] void show_help(bool full);
// Writes one row of the help table in the short or the full form.
void print_help_line(bool full, std::string_view text);
// In the full form, when standard error is a terminal, waits for Enter
// between pages (or for the end of standard input).
void pause_for_enter(bool full);

// The full help without pauses and, on POSIX hosts, notes on passing the
// options through a shell, as `zymbo --help` writes it; and the version
// line of `zymbo --version`; line ends as "\n".
std::string full_help_text();
std::string version_text();

}  // namespace zymbo
