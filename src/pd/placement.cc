#include "pd/placement.h"

#include "pd/prepend.h"

namespace zymbo {

Placement placement_of(const RunOptions& o, bool pd_exists) {
  if (!pd_exists) return Placement::kNew;
  if (o.after_comments) return Placement::kAfterComments;
  if (o.prepend) return Placement::kPrepend;
  return Placement::kAppend;
}

bool copy_old_before(Placement placement, DosReader& pd, const RunOptions& o, DosWriter& out) {
  switch (placement) {
    case Placement::kNew:
      return false;
    case Placement::kAppend:
      copy_text(pd, out);
      return false;
    case Placement::kPrepend:
      return true;
    case Placement::kAfterComments:
      copy_leading_comments(pd, o, out);
      return true;
  }
  return false;
}

void copy_old_after(Placement placement, DosReader& pd, DosWriter& out) {
  if (placement == Placement::kPrepend || placement == Placement::kAfterComments) {
    copy_rest_of_pd(pd, out);
  }
}

}  // namespace zymbo
