// Where the new lines go in the PD file, worked out on its own from the old
// file's cleaned text, as a reference for the placement module: after all
// of the old lines, before all of them, or after the comment and empty
// lines that open the file (up to a ";+" line when the note begins with
// ";+").
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "core/options.h"
#include "fuzz_support.h"
#include "listing_model.h"
#include "pd/placement.h"

namespace fuzz {

// The placements this reference knows: a value of the placement enum
// (pd/placement.h) beyond them stops the build.
inline constexpr zymbo::Placement kModelPlacements[] = {
    zymbo::Placement::kNew, zymbo::Placement::kAppend, zymbo::Placement::kPrepend,
    zymbo::Placement::kAfterComments};
static_assert(std::size(kModelPlacements) == zymbo::kPlacementCount,
              "a placement the reference model does not know");

struct ModelSplit {
  std::string leading;  // the old lines before the new ones, as written
  size_t held_at;       // where in the old text the old lines after them begin
  bool around;          // old lines go after the new ones too
};

inline ModelSplit model_split(zymbo::Placement placement, const std::string& old,
                              const zymbo::RunOptions& o) {
  using zymbo::Placement;
  ModelSplit split{{}, old.size(), false};
  switch (placement) {
    case Placement::kNew:
      break;
    case Placement::kAppend:
      split.leading = with_crlf(old);
      break;
    case Placement::kPrepend:
      split.held_at = 0;
      split.around = true;
      break;
    case Placement::kAfterComments: {
      const bool plus_rule = o.note_present && o.note.compare(0, 2, ";+") == 0;
      size_t at = 0;
      for (std::string_view line : split_lines(old)) {
        if (!line.empty() &&
            (!model_comment_start(line[0]) || (plus_rule && line.substr(0, 2) == ";+"))) {
          split.held_at = at;
          break;
        }
        split.leading += std::string(line) + "\r\n";
        at += line.size() + 1;
      }
      split.around = true;
      break;
    }
  }
  return split;
}

}  // namespace fuzz
