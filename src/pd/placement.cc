/*
 * Checks the placement options, picks the place they ask for and copies the old lines around the
 * new ones. Both copies share one reader: copy_old_after() goes on where copy_old_before()
 * stopped, so they must get the same placement.
 */
#include "pd/placement.h"

#include "pd/prepend.h"

namespace zymbo {

const char* placement_clash(const RunOptions& o) {
  for (const PlacementOption& p : kPlacementOptions) {
    if (p.clash && o.*p.flag && o.*p.other) return p.message;
  }
  return nullptr;
}

const char* placement_misuse(const RunOptions& o) {
  bool any = false;
  for (const PlacementOption& p : kPlacementOptions) {
    if (!(o.*p.flag)) continue;
    // /AC alone is told here, as its row needs `prepend`; rows with `clash` are left to
    // placement_clash().
    if (!p.clash && p.other && !(o.*p.other)) return p.message;
    any = true;
  }
  if (any && !o.pd_path) return "Can't /P, /A or /RN without /PD=\n";
  return nullptr;
}

void ask_for(Placement placement, RunOptions& o) {
  for (const PlacementOption& p : kPlacementOptions) {
    if (p.placement != placement) continue;
    o.*p.flag = true;
    if (!p.clash && p.other) o.*p.other = true;
  }
}

Placement placement_of(const RunOptions& o, bool pd_exists) {
  if (!pd_exists) return Placement::kNew;
  Placement placement = Placement::kAppend;
  for (const PlacementOption& p : kPlacementOptions) {
    // No break, as the last set row must win: with /P and /AC, kAfterComments overwrites kPrepend.
    if (o.*p.flag) placement = p.placement;
  }
  return placement;
}

bool copy_old_before(Placement placement, DosReader& pd, const RunOptions& o, DosWriter& out) {
  switch (placement) {
    case Placement::kNew:
      return false;
    case Placement::kAppend:
      copy_text(pd, out);
      return false;
    case Placement::kPrepend:
      // Nothing is read here, so copy_old_after() starts at the first old line.
      return true;
    case Placement::kAfterComments:
      copy_leading_comments(pd, o, out);
      return true;
  }
  return false;
}

void copy_old_after(Placement placement, DosReader& pd, DosWriter& out) {
  switch (placement) {
    case Placement::kNew:
    case Placement::kAppend:
      return;  // no old lines were left
    case Placement::kPrepend:
    case Placement::kAfterComments:
      copy_rest_of_pd(pd, out);
      return;
  }
}

}  // namespace zymbo
