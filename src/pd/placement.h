// Where the new lines go in the PD file, decided once at the start of the
// update, and the copies of the old lines before and after them.
//
// The options that choose a place are rows of kPlacementOptions: the
// command line reads them from it, the run checks them with
// placement_misuse(), and the update picks its place with placement_of().
// A new placement is an enum value, its row, its RunOptions flag, its
// copies in copy_old_before() and copy_old_after() and its help rows; the
// PD fuzz target's model of where the new lines go must be taught it (the
// build stops until it is). The whole list of files a new placement
// touches is in docs/design.md.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/options.h"
#include "host/dos_stream.h"

namespace zymbo {

enum class Placement {
  kNew,            // no PD file yet: there are no old lines
  kAppend,         // after every old line (the default, /A)
  kPrepend,        // before every old line (/P)
  kAfterComments,  // after the leading comment block (/P /AC)
};

// One option that asks for a place. With `other`, a rule on a second
// placement option: with `clash` the two may not both be given (told as the
// second is read), else this one is allowed only with the other (told once
// the listings are found readable). `message` tells the broken rule.
struct PlacementOption {
  std::string_view name;  // as on the command line, "AC"
  bool RunOptions::*flag;
  Placement placement;
  bool RunOptions::*other;
  bool clash;
  const char* message;
};

// A later row that is set wins over an earlier one: /P /AC is after the
// comments. Row i asks for the enum value i + 1.
inline constexpr PlacementOption kPlacementOptions[] = {
    {"A", &RunOptions::append, Placement::kAppend, &RunOptions::prepend, true,
     "Can't use both /P and /A\n"},
    {"P", &RunOptions::prepend, Placement::kPrepend, &RunOptions::append, true,
     "Can't use both /P and /A\n"},
    {"AC", &RunOptions::after_comments, Placement::kAfterComments, &RunOptions::prepend, false,
     "Can't use /RN without /P\n"},
};

// Every Placement value: kNew and one for each option.
inline constexpr size_t kPlacementCount = 1 + std::size(kPlacementOptions);

constexpr bool placements_follow_their_options() {
  for (size_t i = 0; i < std::size(kPlacementOptions); ++i) {
    if (kPlacementOptions[i].placement != static_cast<Placement>(i + 1)) return false;
  }
  return true;
}
static_assert(placements_follow_their_options(), "kPlacementOptions out of the enum's order");

// The message for two placement options that may not be given together,
// else nullptr; asked after each one is read, so the first clash is told.
const char* placement_clash(const RunOptions& options);

// The message for placement options given as they may not be: one without
// the option it needs, or any of them without /PD=; else nullptr.
const char* placement_misuse(const RunOptions& options);

// Sets the options that ask for `placement` (none for kNew or the default).
void ask_for(Placement placement, RunOptions& options);

Placement placement_of(const RunOptions& options, bool pd_exists);

// Copies the old lines that go before the new ones; true when old lines are
// left for copy_old_after, so the PD file stays open until then.
bool copy_old_before(Placement placement, DosReader& pd, const RunOptions& options, DosWriter& out);
// Copies the old lines that go after the new ones.
void copy_old_after(Placement placement, DosReader& pd, DosWriter& out);

}  // namespace zymbo
