// The block reader, the program's way through a listing: a block of the
// input at a time, its line feeds and CRs found 64 bytes a step as bit
// masks, each short line without a CR inside converted whole with
// fixed-size vector loads and stores. Every other line goes to the
// piecewise reader. The scan width (text/cpu.h) is taken once per stream.
#pragma once

#include "core/options.h"
#include "host/dos_stream.h"
#include "listing/entry_line.h"
#include "listing/piecewise_reader.h"

namespace zymbo {

// Reads `in` to its end and writes its entry lines to `out`, handing the
// lines it does not convert itself to `piecewise`, which writes to `out` as
// well. Stops early once `out` has failed.
void convert_blocks(DosReader& in, ListingKind kind, const EntryShape& shape, DosWriter& out,
                    PiecewiseReader& piecewise);

}  // namespace zymbo
