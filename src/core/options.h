// The run's options, read once from the command line: the vocabulary that
// the listing reader and the PD update share with the run (src/core/ is the
// floor beneath listing/ and pd/: it holds this and the failure exit).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zymbo {

enum class ListingKind : int { FB = 1, FL = 2, DD = 3, CD = 4 };

struct InputListing {
  ListingKind kind;
  std::string name;  // upper-cased; "$" is standard input
};

struct RunOptions {
  bool append = false;
  bool prepend = false;
  bool after_comments = false;
  bool suppress_quotes = false;
  bool copy_comments = false;
  bool suppress_duplicate = false;
  bool suppress_truncation = false;
  bool columns = false;
  bool blank_after = false;
  bool note_present = false;
  bool note_gap = false;
  std::optional<std::string> pd_path;  // set, possibly empty, by /PD=
  std::string note;
};

}  // namespace zymbo
