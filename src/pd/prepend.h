// The two copies of the prepend modes around the new entries.
#pragma once

#include "core/options.h"
#include "host/dos_stream.h"

namespace zymbo {

// Copies the comment lines and empty lines that open the PD file, from a
// reader that keeps its CRs (or drops them: either gives the same). Stops at
// the first data line, or at the first ";+" line when the note begins with
// ";+" too; that line (the held line) stays unread in `pd`.
void copy_leading_comments(DosReader& pd, const RunOptions& options, DosWriter& out);

// Copies what is left of the PD file, from the held line on.
void copy_rest_of_pd(DosReader& pd, DosWriter& out);

}  // namespace zymbo
