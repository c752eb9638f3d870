// The listing reader: one PD entry line for every file line of a listing.
#pragma once

#include <cstddef>
#include <string>

#include "core/options.h"
#include "host/dos_stream.h"

namespace zymbo {

// Which reader convert_stream takes: the block reader, the program's way
// (block_reader.h), or the piecewise reader alone (piecewise_reader.h; the
// same output, slower; for checking one against the other).
enum class Reader { kBlock, kPiecewise };

// Reads `in` to its end and writes the entry lines (and, with /CC, the
// comment lines) to `out`. Stops early once `out` has failed. The reader
// may keep or drop CRs (CrMode); keeping them is faster.
void convert_stream(DosReader& in, ListingKind kind, const RunOptions& options, DosWriter& out,
                    Reader reader = Reader::kBlock);

// Opens the listing (standard input for "$") and converts it. An open or
// read failure is reported and ends the run.
void convert_listing(const InputListing& listing, const RunOptions& options, DosWriter& out);

}  // namespace zymbo
