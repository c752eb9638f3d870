// The listing kinds and the entry options, each described once: the
// block reader, the piecewise reader, the command line, the help's
// check, the tests, the fuzz targets and the benchmark all read these
// tables. A new kind is a row here, its ListingKind value and its help
// rows; an entry option is a row, its RunOptions flag, its effect in the
// entry and its help rows. fuzz/listing_model.h, the reference written on
// its own, must be taught either: the build stops until it is. The whole
// list of files a new row touches is in docs/design.md.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/options.h"

namespace zymbo {

// How the fields of a file line of one kind lie.
struct KindRules {
  ListingKind kind;
  std::string_view name;  // as on the command line, "FB"
  // A 12-column name field, blanks included, as DOS `dir` writes it; past
  // it a blank ends the name, which is then squeezed (squeeze_name).
  // Without it the first blank ends the name.
  bool name_field;
  int skipped_fields;  // whole fields skipped between the name and the description
  bool description;    // the description is written into the entry
};

inline constexpr KindRules kKinds[] = {
    {ListingKind::FB, "FB", false, 0, true},
    {ListingKind::FL, "FL", false, 1, true},
    {ListingKind::DD, "DD", true, 1, false},
    {ListingKind::CD, "CD", true, 0, true},
};

constexpr const KindRules& rules_of(ListingKind kind) {
  for (const KindRules& r : kKinds) {
    if (r.kind == kind) return r;
  }
  return kKinds[0];
}

// The run's options that shape the entries, by their command-line names.
struct EntryOption {
  std::string_view name;  // "SD"
  bool RunOptions::*flag;
};

inline constexpr EntryOption kEntryOptions[] = {
    {"SD", &RunOptions::suppress_duplicate},  {"SQ", &RunOptions::suppress_quotes},
    {"ST", &RunOptions::suppress_truncation}, {"COL", &RunOptions::columns},
    {"CC", &RunOptions::copy_comments},
};

constexpr size_t kNameField = 12;         // DD and CD name columns; /COL pads to it
constexpr size_t kShortDescription = 40;  // the cut without /ST

}  // namespace zymbo
