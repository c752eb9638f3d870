// Where the new lines go in the PD file, decided once at the start of the
// update, and the copies of the old lines before and after them.
#pragma once

#include "host/dos_stream.h"
#include "run/options.h"

namespace zymbo {

enum class Placement {
  kNew,            // no PD file yet: there are no old lines
  kAppend,         // after every old line (the default, /A)
  kPrepend,        // before every old line (/P)
  kAfterComments,  // after the leading comment block (/P /AC)
};

Placement placement_of(const RunOptions& options, bool pd_exists);

// Copies the old lines that go before the new ones; true when old lines are
// left for copy_old_after, so the PD file stays open until then.
bool copy_old_before(Placement placement, DosReader& pd, const RunOptions& options, DosWriter& out);
// Copies the old lines that go after the new ones.
void copy_old_after(Placement placement, DosReader& pd, DosWriter& out);

}  // namespace zymbo
