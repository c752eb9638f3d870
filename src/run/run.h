// The run sequence: command line, checks, output, entries, commit.
#pragma once

namespace zymbo {

// Runs the program; returns the exit status (failures exit on their own).
int run(int argc, const char* const* argv);

}  // namespace zymbo
